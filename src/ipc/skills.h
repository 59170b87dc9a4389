// Bodies of the skill commands and skill suggestions.
#pragma once

#include "ipc/command.h"

namespace tallowmere::ipc::skills {

Reply skills_list(Call& call);
Reply skills_create(Call& call);
Reply skills_update(Call& call);
Reply skills_delete(Call& call);
Reply skills_enable_suggestion(Call& call);
Reply skills_disable_suggestion(Call& call);
Reply load_skill_suggestion(Call& call);

}  // namespace tallowmere::ipc::skills
