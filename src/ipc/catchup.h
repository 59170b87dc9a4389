// Bodies of the catch-up and mail-thread commands.
#pragma once

#include "ipc/command.h"

namespace tallowmere::ipc::catchup {

// Declares the bodies that command rows can point to: they take the Call, read their arguments
// from it by key, and return the Reply that settles the invocation.
Reply pick_reply_target(Call& call);
Reply dismiss_reply_target(Call& call);
Reply edit_catchup_draft(Call& call);
Reply regenerate_catchup_draft(Call& call);
Reply send_catchup_draft(Call& call);
Reply dismiss_catchup_draft(Call& call);
Reply create_catchup_suppression(Call& call);
Reply list_catchup_suppressions(Call& call);
Reply delete_catchup_suppression(Call& call);
Reply fetch_mail_thread(Call& call);

}  // namespace tallowmere::ipc::catchup
