// Bodies of the scheduled-job commands, default automations and roster alias seeding.
#pragma once

#include "ipc/command.h"

namespace tallowmere::ipc::cron {

Reply cron_list(Call& call);
Reply cron_create(Call& call);
Reply cron_set_enabled(Call& call);
Reply cron_delete(Call& call);
Reply cron_run_now(Call& call);
Reply cron_update(Call& call);
Reply cron_reset(Call& call);
Reply seed_defaults(Call& call);
Reply set_automation_enabled(Call& call);
Reply seed_roster_aliases(Call& call);

}  // namespace tallowmere::ipc::cron
