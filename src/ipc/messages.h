// Bodies of the message commands: listing, deleting and storing cards.
#pragma once

#include "ipc/command.h"

namespace tallowmere::ipc::messages {

Reply delete_message(Call& call);
Reply persist_card_row(Call& call);
Reply list_messages(Call& call);

}  // namespace tallowmere::ipc::messages
