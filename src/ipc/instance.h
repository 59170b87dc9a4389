// Bodies of the assistant-instance commands.
#pragma once

#include "ipc/command.h"

namespace tallowmere::ipc::instance {

Reply instance_current(Call& call);
Reply instance_provision(Call& call);

}  // namespace tallowmere::ipc::instance
