// Bodies of the task-card and external-task commands.
#pragma once

#include "ipc/command.h"

namespace tallowmere::ipc::tasks {

Reply external_tasks_assigned(Call& call);
Reply external_task_complete(Call& call);
Reply mark_task_complete(Call& call);
Reply reopen_task(Call& call);
Reply set_personal_task_complete(Call& call);

}  // namespace tallowmere::ipc::tasks
