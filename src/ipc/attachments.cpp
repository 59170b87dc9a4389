/*
 * Hands the attachment and link commands to the backend and turns its results into replies.
 * Picking a file, staging a path and staging bytes differ in where the data comes from, but share
 * one staging session id and finish in staged_reply. Backend attachment errors pass through to_ipc
 * to get the shape the UI receives.
 */
#include "ipc/attachments.h"

#include "app/app_state.h"
#include "backend/attachments.h"
#include "backend/attachments_link_preview.h"
#include "backend/mod.h"
#include "platform/file_picker.h"

namespace tallowmere::ipc::attachments {
namespace {

// Taken by value so that the strings can be moved out. A missing HTTP status stays missing instead
// of becoming 0.
AttachmentError to_ipc(backend::AttachmentError error) {
  std::optional<std::int64_t> status;
  if (error.http_status) status = *error.http_status;
  return AttachmentError{std::move(error.code), status, std::move(error.message)};
}

Reply staged_reply(std::expected<backend::StagedAttachment, backend::AttachmentError> staged) {
  if (!staged) return reject(to_ipc(std::move(staged.error())));
  return backend::staged_attachment_json(*staged);
}

backend::BackendClient& client_of(Call& call) { return *call.state->backend_client; }

// The payload of up to 100 MiB of attachment is read in place, not copied.
const std::string& payload_text(Call& call) { return call.args.json("base64").get_ref<const std::string&>(); }

}  // namespace

Reply pick_attachment(Call& call) {
  auto picked = platform::file_picker()->pick_file();
  // The result has two layers: a failed outer one means the picker itself failed and rejects,
  // while an empty inner one means no file was chosen and replies null.
  if (!picked) return reject(AttachmentError{"uploadFailed", std::nullopt, std::nullopt});
  if (!*picked) return null_reply();
  return staged_reply(backend::stage_local_file(client_of(call), **picked, backend::k_staging_session_id));
}

Reply stage_attachment_path(Call& call) {
  const std::filesystem::path path = call.args.string("path");
  return staged_reply(backend::stage_local_file(client_of(call), path, backend::k_staging_session_id));
}

Reply stage_attachment_bytes(Call& call) {
  std::string mime = call.args.string("mime");
  // A payload that does not decode rejects here, before any upload starts. The type is kept in a
  // local because both decoding and uploading use it.
  auto bytes = backend::decode_attachment_payload(payload_text(call), mime);
  if (!bytes) return reject(to_ipc(std::move(bytes.error())));
  return staged_reply(backend::upload_attachment(client_of(call), std::move(*bytes), mime,
                                                 backend::k_staging_session_id, call.args.opt_string("filename")));
}

Reply resolve_attachment(Call& call) {
  auto resolved = backend::resolve_attachment(client_of(call), call.args.string("fileId"));
  if (!resolved) return reject(to_ipc(std::move(resolved.error())));
  return backend::resolved_attachment_json(*resolved);
}

Reply persist_assistant_attachment(Call& call) {
  // No service client is passed here, unlike in the other commands, and the reply is the bare id.
  auto id = backend::persist_assistant_attachment(payload_text(call), call.args.string("mime"),
                                                  call.args.opt_string("filename"));
  if (!id) return reject(to_ipc(std::move(id.error())));
  return OrderedJson(*id);
}

Reply drive_download_chip(Call& call) {
  auto staged = backend::drive_download_chip(client_of(call), call.args.string("url"), call.args.string("mime"),
                                             call.args.string("filename"));
  // This error goes to reject as it is, without to_ipc.
  if (!staged) return reject(std::move(staged.error()));
  return backend::staged_attachment_json(*staged);
}

Reply fetch_link_preview(Call& call) {
  return backend::link_preview_json(backend::fetch_link_preview(client_of(call), call.args.string("url")));
}

}  // namespace tallowmere::ipc::attachments
