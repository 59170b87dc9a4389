// Bodies of the key-binding commands.
#pragma once

#include "ipc/command.h"

namespace tallowmere::ipc::hotkey {

Reply get_bindings(Call& call);
Reply set_binding(Call& call);
Reply arm_hotkey_capture(Call& call);
Reply cancel_hotkey_capture(Call& call);

}  // namespace tallowmere::ipc::hotkey
