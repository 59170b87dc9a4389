import { useEffect, useState } from "preact/hooks";
import { invoke } from "@ui/ipc/bridge";
import { clearPlace, report } from "@ui/lib/notices";
import { Notices } from "@ui/main/Notices";
import { registerView } from "@ui/views/registry";
import type { AutoRefill, BillingStatus, Credits, Plans, Referral, TeamView } from "./model";
import { cents, dollars, openLink } from "./model";

const place = "billing";

/** Runs one billing action, reporting a refusal in the page's notices. */
async function attempt<T>(action: string, run: () => Promise<T>): Promise<T | null> {
  try {
    const result = await run();
    clearPlace(place);
    return result;
  } catch (e) {
    report(place, e, action);
    return null;
  }
}

/** Reads one record when the page opens; `reload` asks again. */
function useRecord<T>(command: Parameters<typeof invoke>[0], action: string): [T | null, () => void] {
  const [value, setValue] = useState<T | null>(null);
  const [round, setRound] = useState(0);
  useEffect(() => {
    void attempt(action, () => invoke(command) as Promise<T>).then((v) => v !== null && setValue(v));
  }, [round]);
  return [value, () => setRound((n) => n + 1)];
}

function PlanSection() {
  const [status] = useRecord<BillingStatus>("billing_status", "read your subscription");
  const [credits] = useRecord<Credits>("billing_credits", "read your credits");
  const [catalogue] = useRecord<Plans>("billing_plans", "load the plans");
  const [annual, setAnnual] = useState(false);
  const ends = status?.currentPeriodEnd ?? status?.periodEnd;
  return (
    <section aria-label="Plan">
      <h2>Plan</h2>
      <div class="row">
        <div class="label" data-testid="billing-status">
          {status ? (status.active ? "Active" : "Not active") + ` — ${status.status || "no subscription"}` : "…"}
          <small>
            {ends ? (status?.cancelAtPeriodEnd ? `Ends on ${ends}` : `Renews on ${ends}`) : ""}
          </small>
        </div>
        {status && status.cancelAtPeriodEnd && (
          <button onClick={() => void attempt("reactivate your subscription", () => invoke("billing_reactivate"))}>
            Keep my subscription
          </button>
        )}
        <button onClick={() => void attempt("open the billing portal", () => openLink(invoke("billing_portal_url")))}>
          Billing portal
        </button>
      </div>
      <div class="row">
        <div class="label" data-testid="billing-credits">
          {credits ? `${credits.balance_credits} of ${credits.granted_credits} credits left` : "…"}
          <small>
            {credits?.trial && credits.trial_ends_at ? `Trial until ${credits.trial_ends_at}` : ""}
            {credits?.pending_plan ? ` Changing to ${credits.pending_plan.id}${credits.pending_plan.effective_at ? ` on ${credits.pending_plan.effective_at}` : ""}.` : ""}
          </small>
        </div>
      </div>
      {catalogue && (
        <>
          <div class="row">
            <div class="label" id="annual-label">Pay yearly<small>Annual prices where a plan has one</small></div>
            <button class={`switch${annual ? " on" : ""}`} role="switch" aria-checked={annual}
              aria-labelledby="annual-label" onClick={() => setAnnual(!annual)} />
          </div>
          {catalogue.plans.filter((p) => !p.hidden).map((p) => (
            <div class="row" key={p.id}>
              <div class="label">
                {p.name}{p.badge ? ` · ${p.badge}` : ""}
                <small>
                  {annual && p.annualPriceUsd !== null ? `${dollars(p.annualPriceUsd)} a year` : `${dollars(p.priceUsd)} a month`}
                  {` · ${p.creditsDisplay ?? `${p.monthlyCredits} credits a month`}`}
                  {p.blurb ? ` · ${p.blurb}` : ""}
                </small>
              </div>
              <button class="primary" aria-label={`Choose ${p.name}`}
                onClick={() => void attempt(`start the checkout for ${p.name}`, () =>
                  openLink(invoke("billing_checkout_url", { plan: p.id, period: annual ? "annual" : "monthly" })))}>
                Choose
              </button>
            </div>
          ))}
          {catalogue.packs.map((pack) => (
            <div class="row" key={pack.id}>
              <div class="label">{pack.name}<small>{pack.credits} credits for {dollars(pack.priceUsd)}</small></div>
              <button aria-label={`Buy ${pack.name}`}
                onClick={() => void attempt(`buy ${pack.name}`, () => openLink(invoke("billing_credit_pack_url", { pack: pack.id })))}>
                Buy
              </button>
            </div>
          ))}
        </>
      )}
    </section>
  );
}

function AutoRefillSection() {
  const [refill, reload] = useRecord<AutoRefill>("billing_auto_refill_get", "read your auto-refill settings");
  const [form, setForm] = useState({ threshold: "", amount: "", limit: "" });
  useEffect(() => {
    if (refill) {
      setForm({ threshold: String(refill.threshold_credits), amount: String(refill.refill_credits),
        limit: String(refill.monthly_limit_cents / 100) });
    }
  }, [refill]);
  if (!refill) return null;
  const save = (enabled: boolean) =>
    void attempt("change auto-refill", () =>
      invoke("billing_auto_refill_set", {
        enabled,
        thresholdCredits: Math.trunc(Number(form.threshold) || 0),
        refillCredits: Math.trunc(Number(form.amount) || 0),
        monthlyLimitCents: Math.round((Number(form.limit) || 0) * 100),
      })).then((v) => v !== null && reload());
  const field = (key: keyof typeof form, label: string) => (
    <label class="row">
      <span class="label">{label}</span>
      <input type="number" min="0" value={form[key]} aria-label={label}
        onInput={(e) => setForm({ ...form, [key]: (e.target as HTMLInputElement).value })} />
    </label>
  );
  return (
    <section aria-label="Auto-refill">
      <h2>Auto-refill</h2>
      <div class="row">
        <div class="label" id="auto-refill-label">
          Buy credits automatically
          <small>
            {`${cents(refill.month_spent_cents)} spent this month, ${cents(refill.remaining_cents)} left of the limit`}
            {refill.has_payment_method ? "" : " · No payment method on file"}
            {refill.consecutive_failures > 0 ? ` · ${refill.consecutive_failures} refills failed in a row` : ""}
          </small>
        </div>
        <button class={`switch${refill.enabled ? " on" : ""}`} role="switch" aria-checked={refill.enabled}
          aria-labelledby="auto-refill-label" data-testid="auto-refill" onClick={() => save(!refill.enabled)} />
      </div>
      {field("threshold", "When credits fall below")}
      {field("amount", "Credits to buy each time")}
      {field("limit", "Monthly limit in dollars")}
      <div class="row-buttons"><button onClick={() => save(refill.enabled)}>Save auto-refill</button></div>
    </section>
  );
}

function ReferralSection() {
  const [referral] = useRecord<Referral>("billing_referral", "read your referrals");
  const [email, setEmail] = useState("");
  const [sent, setSent] = useState<string | null>(null);
  if (!referral) return null;
  const invite = async (e: Event) => {
    e.preventDefault();
    const link = await attempt("invite your friend", () => invoke("billing_invite_friend", { email }));
    if (typeof link === "string") {
      setSent(`Invitation sent to ${email}.`);
      setEmail("");
    }
  };
  return (
    <section aria-label="Referrals">
      <h2>Referrals</h2>
      <div class="row">
        <div class="label">
          Your code: <strong>{referral.code}</strong>
          <small>{`${referral.converted} joined, ${referral.pending} pending · ${referral.boostCredits} bonus credits`}</small>
        </div>
        <button onClick={() => void navigator.clipboard?.writeText(referral.link)}>Copy link</button>
      </div>
      <form class="row" onSubmit={invite}>
        <input type="email" required value={email} placeholder="friend@example.com" aria-label="Friend's e-mail address"
          onInput={(e) => setEmail((e.target as HTMLInputElement).value)} />
        <button type="submit">Invite</button>
      </form>
      {sent && <p role="status">{sent}</p>}
    </section>
  );
}

function TeamSection() {
  const [team, reload] = useRecord<TeamView>("billing_team", "read your team");
  const [email, setEmail] = useState("");
  const [invited, setInvited] = useState<string | null>(null);
  if (!team) return null;
  const act = (action: string, run: () => Promise<unknown>) =>
    void attempt(action, run).then((v) => v !== null && reload());
  if (!team.org) {
    return (
      <section aria-label="Team">
        <h2>Team</h2>
        {team.discoverable?.org_exists ? (
          <div class="row">
            <div class="label">
              A team exists for {team.discoverable.domain ?? "your domain"}
              <small>{team.discoverable.request_pending ? "Your request to join is waiting for approval." : ""}</small>
            </div>
            {!team.discoverable.request_pending && (
              <button onClick={() => act("ask to join the team", () => invoke("billing_team_request_join"))}>Ask to join</button>
            )}
          </div>
        ) : (
          <div class="row">
            <div class="label">You are not in a team</div>
            <button onClick={() => act("create a team", () => invoke("billing_team_create"))}>Create a team</button>
          </div>
        )}
      </section>
    );
  }
  const invite = async (e: Event) => {
    e.preventDefault();
    const reply = await attempt("invite to your team", () => invoke("billing_team_invite", { email }));
    if (reply) {
      setInvited((reply as { link: string }).link);
      setEmail("");
      reload();
    }
  };
  return (
    <section aria-label="Team">
      <h2>Team</h2>
      <div class="row">
        <div class="label">{team.org.plan_id ?? "Team"}<small>{team.org.seats !== null ? `${team.org.seats} seats` : ""}</small></div>
      </div>
      <ul aria-label="Members" class="plain">
        {team.members.map((m) => (
          <li class="row" key={m.cognito_sub}>
            <div class="label">{m.email}<small>{`${m.role} · ${m.usage_credits} credits used${m.cap_credits !== null ? ` of ${m.cap_credits}` : ""}`}</small></div>
            {team.is_admin && m.role !== "admin" && (
              <button class="danger" aria-label={`Remove ${m.email}`}
                onClick={() => act(`remove ${m.email}`, () => invoke("billing_team_remove", { sub: m.cognito_sub }))}>Remove</button>
            )}
          </li>
        ))}
      </ul>
      {team.is_admin && (
        <>
          {team.pending_requests.map((r) => (
            <div class="row" key={r.cognito_sub}>
              <div class="label">{r.email} asks to join<small>{r.requested_at ?? ""}</small></div>
              <button aria-label={`Approve ${r.email}`}
                onClick={() => act(`approve ${r.email}`, () => invoke("billing_team_approve", { sub: r.cognito_sub }))}>Approve</button>
              <button aria-label={`Deny ${r.email}`}
                onClick={() => act(`deny ${r.email}`, () => invoke("billing_team_deny", { sub: r.cognito_sub }))}>Deny</button>
            </div>
          ))}
          <div class="row">
            <div class="label" id="auto-join-label">Let colleagues join by their e-mail domain</div>
            <button class={`switch${team.auto_join ? " on" : ""}`} role="switch" aria-checked={team.auto_join}
              aria-labelledby="auto-join-label"
              onClick={() => act("change auto-join", () => invoke("billing_team_set_auto_join", { enabled: !team.auto_join }))} />
          </div>
          <form class="row" onSubmit={invite}>
            <input type="email" required value={email} placeholder="colleague@example.com" aria-label="Colleague's e-mail address"
              onInput={(e) => setEmail((e.target as HTMLInputElement).value)} />
            <button type="submit">Invite to team</button>
          </form>
          {invited && <p role="status">Invitation link: {invited}</p>}
        </>
      )}
    </section>
  );
}

export function BillingView() {
  return (
    <div class="pane settings">
      <h1>Plan and billing</h1>
      <Notices place={place} />
      <PlanSection />
      <AutoRefillSection />
      <ReferralSection />
      <TeamSection />
    </div>
  );
}

registerView({ id: "billing", title: "Plan and billing", order: 80, nav: true, component: BillingView });
