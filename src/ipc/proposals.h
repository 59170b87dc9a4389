// Bodies of the proposal-card commands.
#pragma once

#include "ipc/command.h"

namespace tallowmere::ipc::proposals {

Reply apply_proposal(Call& call);
Reply reject_proposal(Call& call);
Reply update_proposal_body(Call& call);
Reply save_skill(Call& call);
Reply set_email_from_account(Call& call);
Reply gmail_signature(Call& call);

}  // namespace tallowmere::ipc::proposals
