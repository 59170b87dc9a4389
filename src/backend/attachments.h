// Chat attachments: the local attachments folder with its ".meta.json"
// sidecars, the rules every attachment command shares (MIME refusal, payload
// decoding, the extension table), the error the attachment commands reject
// with, and the service calls that move attachment bytes (download and
// resolution, staging and upload, Drive files).
#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "backend/google.h"
#include "backend/mod.h"
#include "util/json.h"

namespace tallowmere::backend {

// The largest attachment: 100 MiB. Exactly this many bytes pass.
inline constexpr std::uint64_t k_attachment_max_bytes = 104'857'600;
// Images up to this size are answered as data URLs.
inline constexpr std::uint64_t k_attachment_inline_image_max_bytes = 12'582'912;

// The rejection of the attachment commands, {"code","httpStatus","message"}.
struct AttachmentError {
  std::optional<std::string> message;
  std::optional<std::uint16_t> http_status;
  std::string code;  // one of the k_code_* texts

  static constexpr std::string_view k_not_signed_in = "notSignedIn";
  static constexpr std::string_view k_too_large = "tooLarge";
  static constexpr std::string_view k_unsupported_type = "unsupportedType";
  static constexpr std::string_view k_upload_failed = "uploadFailed";
  static constexpr std::string_view k_download_failed = "downloadFailed";
  static constexpr std::string_view k_finalize_failed = "finalizeFailed";
  static constexpr std::string_view k_decode = "decode";

  static AttachmentError of(std::string_view code, std::optional<std::uint16_t> status = std::nullopt,
                            std::optional<std::string> message = std::nullopt) {
    return AttachmentError{std::move(message), status, std::string(code)};
  }
  bool operator==(const AttachmentError&) const = default;
};

// The JSON form: keys "code", "httpStatus", "message" in that order, null
// for absent values.
json::OrderedJson attachment_error_json(const AttachmentError& error);

// The sidecar record beside each stored attachment.
struct ChatAttachmentMeta {
  std::string mime_type;
  std::uint64_t size_bytes = 0;
  std::optional<std::string> filename;
  bool operator==(const ChatAttachmentMeta&) const = default;
};

// <data folder>/attachments (the private temporary folder when no data
// folder can be named), created with its parents on every lookup; a
// failure to create it is left to the file operation that follows.
std::filesystem::path attachments_dir();
// Whether a file id may name a file directly in the folder: not empty, not
// "." or "..", and without "/", "\\", ":" or a NUL byte.
bool is_storable_file_id(std::string_view file_id);
std::filesystem::path attachment_meta_path(std::string_view file_id);
// Compact {"mime_type","size_bytes","filename"}; failures are ignored.
void write_attachment_meta(std::string_view file_id, const ChatAttachmentMeta& meta);
// Nothing when the sidecar is missing or unusable.
std::optional<ChatAttachmentMeta> read_attachment_meta(std::string_view file_id);
// Parses a sidecar's text by the reading rules.
std::optional<ChatAttachmentMeta> parse_attachment_meta(std::string_view text);
std::string attachment_meta_text(const ChatAttachmentMeta& meta);

// Writes bytes to a file that it creates or replaces, readable by the user
// only, never through a symbolic link: through the atomic write, so that the
// file's name holds either nothing, the old bytes or all the new ones. The
// error is the system's text.
std::expected<void, std::string> write_private_file(const std::filesystem::path& path, std::string_view bytes);

// Executables and installers are refused; so are empty types and types of
// more than 200 bytes.
bool is_allowed_mime(std::string_view mime);
// The MIME type for a file extension (without the dot); unknown ones give
// "application/octet-stream".
std::string_view mime_for_extension(std::string_view extension);
// The payload checks in their order: empty, base64, MIME type, size.
std::expected<std::string, AttachmentError> decode_attachment_payload(std::string_view base64,
                                                                      std::string_view mime);

// "{base}/{path}" with the base trimmed and its trailing "/" removed.
std::expected<std::string, BackendError> join_attachment_url(std::string_view base, std::string_view path);
// The conversion the upload steps use for the service errors they pass on.
AttachmentError attachment_error_from_backend(const BackendError& error);

// Whether a URL handed over by the service may be fetched or written to:
// https, or http to this machine's loopback address.
bool is_allowed_transfer_url(std::string_view url);

// ---------------------------------------------------------------------------
// Keeping an attachment made on the assistant's side under a local id.

// Decodes, stores under "local-<uuid>" and writes its sidecar; the id.
std::expected<std::string, AttachmentError> persist_assistant_attachment(std::string_view base64,
                                                                         std::string_view mime,
                                                                         std::optional<std::string> filename);

// ---------------------------------------------------------------------------
// Download and resolution.

struct DownloadIssueResponse {
  std::string url;
  std::string mime_type;
  std::uint64_t size_bytes = 0;
  std::optional<std::string> filename;
  std::optional<std::uint64_t> expires_in;
};

struct ResolvedAttachment {
  std::string mime_type;
  std::uint64_t size_bytes = 0;
  std::optional<std::string> filename;
  std::optional<std::string> asset_url;  // a data URL for small images
};
json::OrderedJson resolved_attachment_json(const ResolvedAttachment& resolved);

// Asks the chat API for a presigned URL and the attachment's facts.
std::expected<DownloadIssueResponse, AttachmentError> download_attachment(BackendClient& client,
                                                                          std::string_view file_id);
// The file from the attachments folder, downloaded once when missing.
std::expected<ResolvedAttachment, AttachmentError> resolve_attachment(BackendClient& client,
                                                                      std::string_view file_id);

// ---------------------------------------------------------------------------
// Staging and upload.

struct StagedAttachment {
  std::string id;
  std::string mime_type;
  std::uint64_t size_bytes = 0;
  std::optional<std::string> filename;
  std::optional<std::string> local_path;
};
json::OrderedJson staged_attachment_json(const StagedAttachment& staged);

// Every staged file goes into the assistant's own thread.
inline constexpr std::string_view k_staging_session_id = "assistant";

// Upload URL, PUT of the bytes, finalize with their SHA-256, local copy.
// Takes the bytes: they are sent from the same buffer, not copied.
std::expected<StagedAttachment, AttachmentError> upload_attachment(BackendClient& client, std::string bytes,
                                                                   std::string_view mime,
                                                                   std::string_view session_id,
                                                                   std::optional<std::string> filename);
// Stages the file at `path`, its type taken from its extension.
std::expected<StagedAttachment, AttachmentError> stage_local_file(BackendClient& client,
                                                                  const std::filesystem::path& path,
                                                                  std::string_view session_id);

// ---------------------------------------------------------------------------
// Drive files.

// Drive files come from k_google_apis_host (backend/google.h).
// https, that host, a path under "/drive/", judged on the URL as libcurl's
// parser normalises it (the form that is sent); a path with dot segments or
// an encoded slash or backslash is refused.
bool is_drive_url(std::string_view url);
// Downloads a Drive file with the Google token and stages it. The error is
// the message the UI shows.
std::expected<StagedAttachment, std::string> drive_download_chip(BackendClient& client, std::string_view url,
                                                                 std::string_view mime, std::string filename);

}  // namespace tallowmere::backend
