// Body of the feedback command.
#pragma once

#include "ipc/command.h"

namespace tallowmere::ipc::feedback {

Reply submit_feedback(Call& call);

}  // namespace tallowmere::ipc::feedback
