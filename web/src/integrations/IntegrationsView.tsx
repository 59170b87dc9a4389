// Connected services: each provider's status, connecting through the browser
// (the service runs the provider's sign-in), disconnecting, and choosing the
// primary account of a provider with several.
import { useEffect, useState } from "preact/hooks";
import { invoke } from "@ui/ipc/bridge";
import { clearPlace, report } from "@ui/lib/notices";
import { Notices } from "@ui/main/Notices";
import { registerView } from "@ui/views/registry";

const place = "integrations";
const providers = [
  { id: "google", name: "Google" },
  { id: "microsoft", name: "Microsoft" },
  { id: "slack", name: "Slack" },
  { id: "linear", name: "Linear" },
] as const;

interface Account {
  account_key: string;
  label?: string;
  primary?: boolean;
}
interface Status {
  connected?: boolean;
  meta?: Record<string, unknown>;
  accounts?: Account[];
}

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

function ProviderRow({ id, name }: { id: string; name: string }) {
  const [status, setStatus] = useState<Status | null>(null);
  const [round, setRound] = useState(0);
  const [busy, setBusy] = useState(false);
  useEffect(() => {
    void attempt(`read the ${name} connection`, () => invoke("integrations_status", { provider: id }) as Promise<Status>).then(
      (s) => s && setStatus(s),
    );
  }, [round]);
  const reload = () => setRound((n) => n + 1);
  const run = async (action: string, command: () => Promise<unknown>) => {
    if (busy) return;
    setBusy(true);
    await attempt(action, command);
    setBusy(false);
    reload();
  };
  const connect = (addAccount: boolean) =>
    run(`connect ${name}`, async () => {
      const url = (await invoke("integrations_authorize_url", { provider: id, addAccount })) as string;
      await invoke("open_url", { url });
    });
  const accounts = Array.isArray(status?.accounts) ? status!.accounts! : [];
  const connected = status?.connected === true;
  return (
    <section aria-label={name} data-testid={`integration-${id}`}>
      <div class="row">
        <div class="label">
          {name}
          <small data-testid="integration-state">{status === null ? "…" : connected ? "Connected" : "Not connected"}</small>
        </div>
        {connected ? (
          <>
            <button class="ghost" disabled={busy} onClick={() => void connect(true)}>Add account</button>
            <button class="ghost" disabled={busy} onClick={() => void run(`disconnect ${name}`, () => invoke("integrations_disconnect", { provider: id }))}>
              Disconnect
            </button>
          </>
        ) : (
          <button disabled={busy} onClick={() => void connect(false)}>Connect</button>
        )}
      </div>
      {accounts.length > 0 && (
        <ul class="accounts" aria-label={`${name} accounts`}>
          {accounts.map((a) => (
            <li key={a.account_key} class="row">
              <div class="label">
                {a.label || a.account_key}
                {a.primary && <small>Primary</small>}
              </div>
              {!a.primary && accounts.length > 1 && (
                <button class="ghost" disabled={busy} aria-label={`Make ${a.label || a.account_key} the primary ${name} account`}
                  onClick={() => void run("change the primary account", () => invoke("integrations_set_primary", { provider: id, accountKey: a.account_key }))}>
                  Make primary
                </button>
              )}
              <button class="ghost" disabled={busy} aria-label={`Disconnect ${a.label || a.account_key}`}
                onClick={() => void run(`disconnect ${a.label || a.account_key}`, () => invoke("integrations_disconnect", { provider: id, account: a.account_key }))}>
                Disconnect
              </button>
            </li>
          ))}
        </ul>
      )}
    </section>
  );
}

export function IntegrationsView() {
  return (
    <div class="pane settings">
      <h1>Integrations</h1>
      <Notices place={place} />
      {providers.map((p) => <ProviderRow key={p.id} id={p.id} name={p.name} />)}
    </div>
  );
}

registerView({ id: "integrations", title: "Integrations", order: 40, nav: true, component: IntegrationsView });
