// Bodies of the account-settings commands.
#pragma once

#include "ipc/command.h"

namespace tallowmere::ipc::settings {

Reply get_settings(Call& call);
Reply update_settings(Call& call);

}  // namespace tallowmere::ipc::settings
