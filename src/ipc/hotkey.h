// Bodies of the key-binding and hotkey-setting commands.
#pragma once

#include "ipc/command.h"

namespace tallowmere::ipc::hotkey {

Reply get_bindings(Call& call);
Reply set_binding(Call& call);
Reply arm_hotkey_capture(Call& call);
Reply cancel_hotkey_capture(Call& call);
Reply get_hud_debounce_enabled(Call& call);
Reply set_hud_debounce_enabled(Call& call);
Reply dom_hotkey(Call& call);
Reply set_practice_armed(Call& call);

}  // namespace tallowmere::ipc::hotkey
