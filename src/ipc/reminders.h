// Bodies of the local reminder commands.
#pragma once

#include "ipc/command.h"

namespace tallowmere::ipc::reminders {

Reply reminders_list(Call& call);
Reply reminders_create_one_off(Call& call);
// Answers true once the reminder is created, and false, with nothing created, for the channel
// "imessage". A blank title is rejected before the channel is looked at.
Reply reminders_create_recurring(Call& call);
Reply reminders_complete(Call& call);
Reply reminders_snooze(Call& call);
Reply reminders_edit_time(Call& call);
Reply reminders_edit_channel(Call& call);
Reply reminders_delete(Call& call);
Reply scheduled_reminders_list(Call& call);

}  // namespace tallowmere::ipc::reminders
