// The plan and billing page's data: what the billing commands answer, and
// the words a user reads for their refusals. Nothing is cached: each visit
// asks the service again, as the native side does.
import { invoke } from "@ui/ipc/bridge";

export interface BillingStatus {
  status: string;
  active: boolean;
  periodEnd: string | null;
  cancelAtPeriodEnd: boolean | null;
  currentPeriodEnd: string | null;
  onboarding_variant: string | null;
}

export interface Credits {
  balance_credits: number;
  granted_credits: number;
  plan_id: string | null;
  trial: boolean;
  trial_ends_at: string | null;
  period_end: string | null;
  pending_plan: { id: string; effective_at: string | null; assistant: boolean } | null;
}

export interface Plan {
  id: string;
  name: string;
  priceUsd: number;
  annualPriceUsd: number | null;
  monthlyCredits: number;
  blurb: string | null;
  features: string[];
  badge: string | null;
  creditsDisplay: string | null;
  hidden: boolean | null;
}

export interface CreditPack {
  id: string;
  name: string;
  credits: number;
  priceUsd: number;
}

export interface Plans {
  plans: Plan[];
  trial: { credits: number; days: number };
  packs: CreditPack[];
  referral: { boostCredits: number };
}

export interface AutoRefill {
  enabled: boolean;
  threshold_credits: number;
  refill_credits: number;
  monthly_limit_cents: number;
  month_spent_cents: number;
  remaining_cents: number;
  has_payment_method: boolean;
  is_org_admin: boolean;
  last_refill_at: string | null;
  last_refill_credits: number | null;
  consecutive_failures: number;
}

export interface Referral {
  code: string;
  link: string;
  converted: number;
  pending: number;
  boostCredits: number;
  referees: { email: string | null; sub: string | null; status: string }[] | null;
}

export interface TeamView {
  org: { plan_id: string | null; seats: number | null; status: string | null; admin_sub: string | null } | null;
  members: { cognito_sub: string; email: string; role: string; usage_credits: number; cap_credits: number | null }[];
  is_admin: boolean;
  pending_requests: { cognito_sub: string; email: string; requested_at: string | null }[];
  auto_join: boolean;
  discoverable: { domain: string | null; org_exists: boolean; request_pending: boolean } | null;
}

export function dollars(amount: number): string {
  return `$${amount.toFixed(amount % 1 === 0 ? 0 : 2)}`;
}

export function cents(amount: number): string {
  return dollars(amount / 100);
}

/** Opens a checkout, portal or pack page in the user's browser. */
export async function openLink(link: Promise<unknown>): Promise<void> {
  const reply = (await link) as { url: string };
  await invoke("open_url", { url: reply.url });
}
