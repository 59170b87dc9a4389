// Bodies of the billing commands. A failed body rejects with an IpcError.
#pragma once

#include "backend/mod.h"
#include "ipc/command.h"

namespace tallowmere::ipc::billing {

// The rejection the UI receives for a failed service call.
IpcError to_ipc_error(const backend::BackendError& error);

Reply billing_status(Call& call);
Reply billing_credits(Call& call);
Reply billing_plans(Call& call);
Reply billing_checkout_url(Call& call);
Reply billing_credit_pack_url(Call& call);
Reply billing_portal_url(Call& call);
Reply billing_reactivate(Call& call);
Reply billing_auto_refill_get(Call& call);
Reply billing_auto_refill_set(Call& call);
Reply billing_referral(Call& call);
Reply billing_invite_friend(Call& call);
Reply billing_team(Call& call);
Reply billing_team_invite(Call& call);
Reply billing_team_remove(Call& call);
Reply billing_team_create(Call& call);
Reply billing_team_request_join(Call& call);
Reply billing_team_approve(Call& call);
Reply billing_team_deny(Call& call);
Reply billing_team_set_auto_join(Call& call);

}  // namespace tallowmere::ipc::billing
