// Bodies of the chat commands: sending, the reply stream and project routing.
#pragma once

#include "ipc/command.h"

namespace tallowmere::ipc::chat {

Reply send_message(Call& call);
Reply open_stream(Call& call);
Reply cancel_stream(Call& call);
Reply route_project(Call& call);
Reply settle_interrupted_turns(Call& call);

}  // namespace tallowmere::ipc::chat
