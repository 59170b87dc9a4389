// Body of the command that sends a drafted reply from its card.
#pragma once

#include "ipc/command.h"

namespace tallowmere::ipc::drafts {

Reply send_draft(Call& call);

}  // namespace tallowmere::ipc::drafts
