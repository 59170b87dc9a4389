// Bodies of the HUD approval commands.
#pragma once

#include "ipc/command.h"

namespace tallowmere::ipc::approval {

Reply approve_action(Call& call);
Reply reject_action(Call& call);

}  // namespace tallowmere::ipc::approval
