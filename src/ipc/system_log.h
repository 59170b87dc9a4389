// Bodies of the log commands and the presence nudge.
#pragma once

#include "ipc/command.h"

namespace tallowmere::ipc::system {

Reply client_log(Call& call);
Reply fe_log(Call& call);
Reply user_presence_nudge(Call& call);

}  // namespace tallowmere::ipc::system
