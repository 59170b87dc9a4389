#include "ipc/attachments.h"

namespace tallowmere::ipc::attachments {
namespace {

// Until its subsystem is built, every command of this family reads its
// arguments as its row says and then answers that it is not available yet.
// The attachment commands that reject with an AttachmentError do so here
// too: staging and saving answer "uploadFailed" and resolving answers
// "downloadFailed", as a failure of their service calls would, with no HTTP
// status. The Drive and link-preview commands reject with a message.

Reply upload_unavailable() {
  return reject(AttachmentError{"uploadFailed", std::nullopt, "Attachments are not available yet"});
}
Reply download_unavailable() {
  return reject(AttachmentError{"downloadFailed", std::nullopt, "Attachments are not available yet"});
}

}  // namespace

Reply pick_attachment(Call&) { return upload_unavailable(); }
Reply stage_attachment_path(Call&) { return upload_unavailable(); }
Reply stage_attachment_bytes(Call&) { return upload_unavailable(); }
Reply resolve_attachment(Call&) { return download_unavailable(); }
Reply persist_assistant_attachment(Call&) { return upload_unavailable(); }
Reply drive_download_chip(Call&) { return std::unexpected(not_available("Drive downloads")); }
Reply fetch_link_preview(Call&) { return std::unexpected(not_available("Link previews")); }

}  // namespace tallowmere::ipc::attachments
