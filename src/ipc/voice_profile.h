// Bodies of the writing-profile commands.
#pragma once

#include "ipc/command.h"

namespace tallowmere::ipc::voice_profile {

Reply voice_profile_rebuild(Call& call);
Reply voice_profile_set_override(Call& call);

}  // namespace tallowmere::ipc::voice_profile
