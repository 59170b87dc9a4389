// Bodies of the sign-in and session commands.
#pragma once

#include "ipc/command.h"

namespace tallowmere::ipc::auth {

Reply login(Call& call);
Reply complete_oauth(Call& call);
Reply logout(Call& call);
Reply current_user(Call& call);
Reply is_signed_in(Call& call);
Reply account_id(Call& call);

}  // namespace tallowmere::ipc::auth
