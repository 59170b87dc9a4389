// Bodies of the browser hand-off viewer commands.
#pragma once

#include "ipc/command.h"

namespace tallowmere::ipc::browser_handoff {

Reply handoff_check(Call& call);
Reply handoff_frame(Call& call);
Reply handoff_input(Call& call);
Reply handoff_end(Call& call);
Reply handoff_status(Call& call);

}  // namespace tallowmere::ipc::browser_handoff
