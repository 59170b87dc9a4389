// Bodies of the thread commands.
#pragma once

#include "ipc/command.h"

namespace tallowmere::ipc::threads {

// Answers an array of sessions; the commands below give a null reply on success.
Reply list_sessions(Call& call);
Reply upsert_session(Call& call);
Reply set_thread_pinned(Call& call);
Reply rename_thread(Call& call);
Reply set_thread_status(Call& call);
Reply delete_thread(Call& call);
// Takes an optional untilIso; without it, null is sent.
Reply set_thread_notification_mute(Call& call);
Reply set_thread_notification_sound(Call& call);

}  // namespace tallowmere::ipc::threads
