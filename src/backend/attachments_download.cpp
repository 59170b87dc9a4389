// Resolving a chat attachment by its file id: from the attachments folder,
// or downloaded once through a presigned URL that the chat API issues.
#include <system_error>

#include "backend/attachments.h"
#include "util/json_optional.h"
#include "backend/attachments_fetch.h"
#include "backend/auth.h"
#include "backend/chat.h"
#include "backend/retry.h"
#include "util/crypto.h"
#include "util/fs.h"

namespace tallowmere::backend {
namespace {

// A status of 0 marks a failure that has no HTTP error status to report, such as a refused URL or
// a failed write. Called without an argument, the error shows a null httpStatus instead.
AttachmentError download_failed(std::optional<std::uint16_t> status = std::nullopt) {
  return AttachmentError::of(AttachmentError::k_download_failed, status);
}

// An Http error keeps its status but loses the service's text. The kinds in the default branch go
// the other way: null status, with their text as the message.
AttachmentError download_error_from_backend(const BackendError& error) {
  switch (error.kind) {
    case BackendError::Kind::NotSignedIn: return AttachmentError::of(AttachmentError::k_not_signed_in);
    case BackendError::Kind::Http: return download_failed(error.status);
    default:
      return AttachmentError::of(AttachmentError::k_download_failed, std::nullopt, backend_error_to_string(error));
  }
}

std::expected<DownloadIssueResponse, BackendError> decode_issue(std::string_view body) {
  auto parsed = decode_json(body);
  if (!parsed) return std::unexpected(std::move(parsed.error()));
  json::RecordReader reader(*parsed);
  DownloadIssueResponse out;
  out.url = reader.required<std::string>("url");
  out.mime_type = reader.required<std::string>("mime_type");
  out.size_bytes = reader.required<std::uint64_t>("size_bytes");
  out.filename = reader.optional<std::string>("filename");
  out.expires_in = reader.optional<std::uint64_t>("expires_in");
  // The fields are read first and judged here once, so out must not be used before this check. A
  // reply without filename or expires_in still passes.
  if (!reader.ok()) return std::unexpected(BackendError::decode(reader.error()));
  return out;
}

// The GET of the presigned URL. Only https (or http to this machine) is
// fetched: the URL comes from the service and must not reach local files or
// other schemes.
std::expected<std::string, AttachmentError> fetch_presigned(const BackendClient& client, const std::string& url) {
  if (!is_allowed_transfer_url(url)) return std::unexpected(download_failed(0));
  FetchOptions options;
  options.attempts = k_retry_attempts;
  options.limit = k_attachment_max_bytes;
  // The request carries no bearer token, since a presigned URL holds its own authorisation. The
  // access token goes only to the chat API that issued the URL.
  auto fetched = fetch_bytes(client, [&] { return http_request(Method::Get, url); }, options);
  if (!fetched) {
    if (fetched.error().kind == FetchFailure::Kind::Status) return std::unexpected(download_failed(fetched.error().status));
    // Transport failures and bodies over the limit both arrive here and look the same to the
    // caller: downloadFailed with status 0.
    return std::unexpected(download_failed(0));
  }
  return std::move(fetched->bytes);
}

// The fallback type when no sidecar can be read. "photo.png" is looked up as "png"; an id without
// a dot, or with its last dot in front as in ".png", gives the general binary type.
std::string extension_type(std::string_view file_id) {
  const auto dot = file_id.rfind('.');
  if (dot == std::string_view::npos || dot == 0) return "application/octet-stream";
  return std::string(mime_for_extension(file_id.substr(dot + 1)));
}

}  // namespace

json::OrderedJson resolved_attachment_json(const ResolvedAttachment& resolved) {
  json::OrderedJson out = json::OrderedJson::object();
  out["mimeType"] = resolved.mime_type;
  out["sizeBytes"] = resolved.size_bytes;
  out["filename"] = json::or_null(resolved.filename);
  out["assetUrl"] = json::or_null(resolved.asset_url);
  return out;
}

// Gets the facts and the URL only; the bytes are fetched separately by fetch_presigned. Nothing is
// written to the attachments folder here.
std::expected<DownloadIssueResponse, AttachmentError> download_attachment(BackendClient& client,
                                                                          std::string_view file_id) {
  auto url = join_attachment_url(client.config.chat_api_base,
                                 "chat/files/" + chat_path_segment(file_id) + "/download-url");
  if (!url) return std::unexpected(download_error_from_backend(url.error()));
  (void)ensure_fresh_tokens(client);
  // Read after the refresh, so that a renewed token is the one sent. The refresh result is
  // dropped: if it fails, a token still in the store is tried, and only a missing one ends here as
  // notSignedIn. Each attempt below sends this same token.
  auto token = read_secret(*client.store, "access_token");
  if (!token) return std::unexpected(download_error_from_backend(BackendError::not_signed_in()));
  auto reply = send_attempts(client, k_retry_attempts, [&] {
    return json_body(bearer_auth(http_request(Method::Post, *url), *token), json::Json::object());
  });
  if (!reply) return std::unexpected(download_error_from_backend(reply.error()));
  auto issue = decode_issue(reply->body);
  if (!issue) return std::unexpected(download_error_from_backend(issue.error()));
  return std::move(*issue);
}

// Both branches lead to the same read at the end: a file already in the folder is used as it is, a
// missing one is downloaded and stored first. The answer is therefore always built from the stored
// file and, where there is one, its sidecar.
std::expected<ResolvedAttachment, AttachmentError> resolve_attachment(BackendClient& client,
                                                                      std::string_view file_id) {
  // This must come before the path is built: an id such as "../x" would otherwise name a file
  // outside the attachments folder.
  if (!is_storable_file_id(file_id)) return std::unexpected(download_failed());
  const std::filesystem::path path = attachments_dir() / std::string(file_id);
  const bool local = file_id.starts_with("local-");

  std::error_code ec;
  // The link itself is examined, not its target, so a symbolic link counts as present even when it
  // points nowhere. A status that cannot be read counts as missing and leads to the download
  // branch.
  const bool present = std::filesystem::symlink_status(path, ec).type() != std::filesystem::file_type::not_found && !ec;
  if (present) {
    // A file kept without its sidecar gets one from the service; a failure
    // leaves the file usable with what the file itself tells.
    if (!read_attachment_meta(file_id) && !local) {
      if (auto issue = download_attachment(client, file_id)) {
        write_attachment_meta(file_id, ChatAttachmentMeta{issue->mime_type, issue->size_bytes, issue->filename});
      }
    }
  } else {
    // Ids starting with "local-" are made on this machine, so there is no copy to ask the service
    // for.
    if (local) return std::unexpected(download_failed(0));
    auto issue = download_attachment(client, file_id);
    if (!issue) return std::unexpected(std::move(issue.error()));
    auto bytes = fetch_presigned(client, issue->url);
    if (!bytes) return std::unexpected(std::move(bytes.error()));
    // The file is written before its sidecar. If the work stops between the two, the next call
    // finds the file present and asks the service for the sidecar again.
    if (!write_private_file(path, *bytes)) return std::unexpected(download_failed(0));
    write_attachment_meta(file_id, ChatAttachmentMeta{issue->mime_type, issue->size_bytes, issue->filename});
    // The downloaded copy is dropped before the file is read back, so that
    // a large attachment is held once, not twice.
    std::string().swap(*bytes);
  }

  auto content = fs::read_file(path);
  if (!content) return std::unexpected(download_failed(0));
  ResolvedAttachment out;
  // The sidecar is read again because it may have just been written, and because a failed write of
  // it goes unreported. Without it, type and size come from the id and the bytes.
  if (auto meta = read_attachment_meta(file_id)) {
    out.mime_type = std::move(meta->mime_type);
    out.size_bytes = meta->size_bytes;
    out.filename = std::move(meta->filename);
  } else {
    out.mime_type = extension_type(file_id);
    out.size_bytes = content->size();
  }
  // The limit is tested against the bytes read, not the size the sidecar claims. Base64 adds a
  // third: an image of exactly 12,582,912 bytes still passes and becomes 16,777,216 characters.
  if (out.mime_type.starts_with("image/") && content->size() <= k_attachment_inline_image_max_bytes) {
    out.asset_url = "data:" + out.mime_type + ";base64," + base64_encode(std::string_view(*content));
  }
  return out;
}

}  // namespace tallowmere::backend
