// Bodies of the attachment and link commands: staging files for a message, resolving chat attachments, Drive downloads and link previews.
#pragma once

#include "ipc/command.h"

namespace tallowmere::ipc::attachments {

Reply pick_attachment(Call& call);
Reply stage_attachment_path(Call& call);
Reply stage_attachment_bytes(Call& call);
Reply resolve_attachment(Call& call);
Reply persist_assistant_attachment(Call& call);
Reply drive_download_chip(Call& call);
Reply fetch_link_preview(Call& call);

}  // namespace tallowmere::ipc::attachments
