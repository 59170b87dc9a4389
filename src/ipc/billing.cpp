#include "ipc/billing.h"

namespace tallowmere::ipc::billing {
namespace {

// Until the billing subsystem is built, every billing command reads its
// arguments as its row says and then rejects with an IpcError, the shape the
// UI expects from a billing command: kind "badResponse" with no status, as a
// failure that is neither a sign-in, configuration, HTTP nor billing-code
// error is mapped.
IpcError unavailable() { return IpcError{"badResponse", std::nullopt, "Billing is not available yet"}; }

}  // namespace

Reply billing_status(Call&) { return reject(unavailable()); }
Reply billing_credits(Call&) { return reject(unavailable()); }
Reply billing_plans(Call&) { return reject(unavailable()); }
Reply billing_checkout_url(Call&) { return reject(unavailable()); }
Reply billing_credit_pack_url(Call&) { return reject(unavailable()); }
Reply billing_portal_url(Call&) { return reject(unavailable()); }
Reply billing_reactivate(Call&) { return reject(unavailable()); }
Reply billing_auto_refill_get(Call&) { return reject(unavailable()); }
Reply billing_auto_refill_set(Call&) { return reject(unavailable()); }
Reply billing_referral(Call&) { return reject(unavailable()); }
Reply billing_invite_friend(Call&) { return reject(unavailable()); }
Reply billing_team(Call&) { return reject(unavailable()); }
Reply billing_team_invite(Call&) { return reject(unavailable()); }
Reply billing_team_remove(Call&) { return reject(unavailable()); }
Reply billing_team_create(Call&) { return reject(unavailable()); }
Reply billing_team_request_join(Call&) { return reject(unavailable()); }
Reply billing_team_approve(Call&) { return reject(unavailable()); }
Reply billing_team_deny(Call&) { return reject(unavailable()); }
Reply billing_team_set_auto_join(Call&) { return reject(unavailable()); }

}  // namespace tallowmere::ipc::billing
