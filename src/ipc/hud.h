// Bodies of the HUD page's commands: Escape on demand, click-through on
// demand, and the decision on an approval card shown in the HUD.
#pragma once

#include "ipc/command.h"

namespace tallowmere::ipc::hud {

// Async, State::Required; each answers null.
Reply set_hud_cancellable(Call& call);  // cancellable: bool
Reply set_hud_interactive(Call& call);  // interactive: bool; approval: bool
Reply approve_action(Call& call);       // messageId: string
Reply reject_action(Call& call);        // messageId: string
Reply dismiss_hud(Call& call);          // no params

}  // namespace tallowmere::ipc::hud
