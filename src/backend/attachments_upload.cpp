// Staging a file for a message: the upload URL, the PUT of the bytes to the
// presigned URL, the finalize with their SHA-256, and the local copy.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>

#include <cerrno>
#include <cstring>

#include "backend/attachments.h"
#include "util/json_optional.h"
#include "backend/auth.h"
#include "backend/chat.h"
#include "backend/retry.h"
#include "util/crypto.h"
#include "util/text.h"

namespace tallowmere::backend {
namespace {

struct UploadIssueResponse {
  std::string upload_url;
  std::string file_id;
  std::optional<std::string> encryption_context;  // required_headers["x-amz-server-side-encryption-context"]
};

std::expected<UploadIssueResponse, BackendError> decode_issue(std::string_view body) {
  auto parsed = decode_json(body);
  if (!parsed) return std::unexpected(std::move(parsed.error()));
  json::RecordReader reader(*parsed);
  UploadIssueResponse out;
  out.upload_url = reader.required<std::string>("upload_url");
  out.file_id = reader.required<std::string>("file_id");
  (void)reader.optional<std::string>("s3_key");
  (void)reader.optional<std::uint64_t>("expires_in");
  auto headers = reader.optional<json::Json>("required_headers");
  if (!reader.ok()) return std::unexpected(BackendError::decode(reader.error()));
  if (headers && !headers->is_null()) {
    if (!headers->is_object()) {
      return std::unexpected(BackendError::decode("invalid type: expected a map, found " +
                                                  std::string(json::type_name(*headers)) + " at `required_headers`"));
    }
    for (const auto& [key, value] : headers->items()) {
      if (!value.is_string()) {
        return std::unexpected(BackendError::decode("invalid type: expected string, found " +
                                                    std::string(json::type_name(value)) + " at `required_headers`"));
      }
      if (key == "x-amz-server-side-encryption-context") out.encryption_context = value.get<std::string>();
    }
  }
  return out;
}

// A header value may not carry control characters other than TAB: libcurl
// would otherwise send them as they are and split the header.
bool is_header_value(std::string_view value) {
  for (unsigned char c : value) {
    if ((c < 0x20 && c != '\t') || c == 0x7f) return false;
  }
  return true;
}

std::expected<UploadIssueResponse, BackendError> issue_upload(BackendClient& client, std::string_view mime,
                                                              std::uint64_t size, std::string_view session_id,
                                                              const std::optional<std::string>& filename) {
  auto url = join_attachment_url(client.config.chat_api_base, "chat/files/upload-url");
  if (!url) return std::unexpected(std::move(url.error()));
  (void)ensure_fresh_tokens(client);
  auto token = read_secret(*client.store, "access_token");
  if (!token) return std::unexpected(BackendError::not_signed_in());
  json::Json body = json::Json::object();
  body["session_id"] = session_id;
  body["mime_type"] = mime;
  body["size_bytes"] = size;
  body["filename"] = filename ? json::Json(*filename) : json::Json(nullptr);
  auto reply = send_attempts(client, k_retry_attempts,
                             [&] { return json_body(bearer_auth(http_request(Method::Post, *url), *token), body); });
  if (!reply) return std::unexpected(std::move(reply.error()));
  return decode_issue(reply->body);
}

// The PUT, sent once, from the caller's buffer: the bytes are moved into the
// request and handed back afterwards, so they are never copied.
std::expected<void, AttachmentError> put_bytes(BackendClient& client, const UploadIssueResponse& issue,
                                               std::string& bytes, std::string_view mime) {
  if (!is_allowed_transfer_url(issue.upload_url) || !is_header_value(mime) ||
      (issue.encryption_context && !is_header_value(*issue.encryption_context))) {
    return std::unexpected(AttachmentError::of(AttachmentError::k_upload_failed, 0));
  }
  HttpRequest request = http_request(Method::Put, issue.upload_url);
  request.header("Content-Type", std::string(mime));
  request.header("Content-Length", std::to_string(bytes.size()));
  request.header("x-amz-server-side-encryption", "aws:kms");
  if (issue.encryption_context) request.header("x-amz-server-side-encryption-context", *issue.encryption_context);
  request.body = std::move(bytes);
  auto sent = client.http->send(request);
  bytes = std::move(*request.body);
  if (!sent) return std::unexpected(AttachmentError::of(AttachmentError::k_upload_failed, 0));
  if (sent->status < 200 || sent->status > 299) {
    return std::unexpected(AttachmentError::of(AttachmentError::k_upload_failed, sent->status));
  }
  return {};
}

std::expected<void, AttachmentError> finalize_upload(BackendClient& client, const std::string& url,
                                                     std::string_view sha256_hex) {
  const AttachmentError failed = AttachmentError::of(AttachmentError::k_finalize_failed);
  (void)ensure_fresh_tokens(client);
  auto token = read_secret(*client.store, "access_token");
  if (!token) return std::unexpected(failed);
  json::Json body = json::Json::object();
  body["sha256"] = sha256_hex;
  auto reply = send_attempts(client, k_retry_attempts,
                             [&] { return json_body(bearer_auth(http_request(Method::Post, url), *token), body); });
  if (!reply || !json::parse_strict(reply->body)) return std::unexpected(failed);
  return {};
}

}  // namespace

json::OrderedJson staged_attachment_json(const StagedAttachment& staged) {
  json::OrderedJson out = json::OrderedJson::object();
  out["id"] = staged.id;
  out["mimeType"] = staged.mime_type;
  out["sizeBytes"] = staged.size_bytes;
  out["filename"] = json::or_null(staged.filename);
  out["localPath"] = json::or_null(staged.local_path);
  return out;
}

std::expected<StagedAttachment, AttachmentError> upload_attachment(BackendClient& client, std::string bytes,
                                                                   std::string_view mime,
                                                                   std::string_view session_id,
                                                                   std::optional<std::string> filename) {
  if (!is_allowed_mime(mime)) return std::unexpected(AttachmentError::of(AttachmentError::k_unsupported_type));
  if (bytes.size() > k_attachment_max_bytes) return std::unexpected(AttachmentError::of(AttachmentError::k_too_large));
  const std::uint64_t size = bytes.size();

  auto issue = issue_upload(client, mime, size, session_id, filename);
  if (!issue) return std::unexpected(attachment_error_from_backend(issue.error()));

  if (auto put = put_bytes(client, *issue, bytes, mime); !put) return std::unexpected(std::move(put.error()));

  const std::string digest = to_hex(sha256(std::string_view(bytes)));
  auto finalize_url =
      join_attachment_url(client.config.chat_api_base, "chat/files/" + chat_path_segment(issue->file_id) + "/finalize");
  if (!finalize_url) return std::unexpected(attachment_error_from_backend(finalize_url.error()));
  if (auto done = finalize_upload(client, *finalize_url, digest); !done) return std::unexpected(std::move(done.error()));

  StagedAttachment staged{issue->file_id, std::string(mime), size, std::move(filename), std::nullopt};
  // An id that could name a file outside the folder gets no local copy; the
  // attachment is still staged on the service.
  if (is_storable_file_id(issue->file_id)) {
    const std::filesystem::path path = attachments_dir() / issue->file_id;
    // Without its local copy the attachment is still staged; it is then
    // fetched back from the service when it is next shown.
    if (write_private_file(path, bytes)) {
      write_attachment_meta(issue->file_id, ChatAttachmentMeta{std::string(mime), size, staged.filename});
      const std::string text = path.string();
      if (is_valid_utf8(text)) staged.local_path = text;
    }
  }
  return staged;
}

std::expected<StagedAttachment, AttachmentError> stage_local_file(BackendClient& client,
                                                                  const std::filesystem::path& path,
                                                                  std::string_view session_id) {
  // The system reads a path only up to its first NUL byte: "tool.exe\0.txt"
  // would pass the type check as text and then read "tool.exe".
  if (path.native().find('\0') != std::string::npos) {
    return std::unexpected(AttachmentError::of(AttachmentError::k_upload_failed, std::nullopt,
                                               std::string("read failed: ") + std::strerror(EINVAL)));
  }
  const std::string name = path.filename().string();
  std::string extension;
  if (const auto dot = name.rfind('.'); dot != std::string::npos && dot != 0) extension = name.substr(dot + 1);
  if (!is_valid_utf8(extension)) extension.clear();
  const std::string mime(mime_for_extension(extension));
  if (!is_allowed_mime(mime)) return std::unexpected(AttachmentError::of(AttachmentError::k_unsupported_type));

  auto read_failed = [](int error) {
    return AttachmentError::of(AttachmentError::k_upload_failed, std::nullopt,
                               std::string("read failed: ") + std::strerror(error));
  };
  // The size is learned first, so that an oversized file is refused without
  // being read into memory.
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return std::unexpected(read_failed(errno));
  struct stat info {};
  if (::fstat(fd, &info) != 0 || S_ISDIR(info.st_mode)) {
    const int error = S_ISDIR(info.st_mode) ? EISDIR : errno;
    ::close(fd);
    return std::unexpected(read_failed(error));
  }
  if (S_ISREG(info.st_mode) && static_cast<std::uint64_t>(info.st_size) > k_attachment_max_bytes) {
    ::close(fd);
    return std::unexpected(AttachmentError::of(AttachmentError::k_too_large));
  }
  std::string bytes;
  if (S_ISREG(info.st_mode)) bytes.resize(static_cast<std::size_t>(info.st_size));
  // Read up to one byte past the limit, so that a file that grows or is not
  // a regular file cannot make us hold more than that.
  std::size_t done = 0;
  char more[1 << 16];
  while (true) {
    // Past the announced size (or for a file without one) the rest goes
    // through a small buffer, so that the exact-size buffer is not regrown.
    const bool filling = done < bytes.size();
    char* target = filling ? bytes.data() + done : more;
    const std::size_t room = filling ? bytes.size() - done : sizeof more;
    const ssize_t n = ::read(fd, target, room);
    if (n < 0) {
      if (errno == EINTR) continue;
      const int error = errno;
      ::close(fd);
      return std::unexpected(read_failed(error));
    }
    if (n == 0) break;
    if (!filling) {
      if (done + static_cast<std::size_t>(n) > k_attachment_max_bytes) {
        ::close(fd);
        return std::unexpected(AttachmentError::of(AttachmentError::k_too_large));
      }
      bytes.append(more, static_cast<std::size_t>(n));
    }
    done += static_cast<std::size_t>(n);
  }
  ::close(fd);
  bytes.resize(done);
  if (bytes.size() > k_attachment_max_bytes) return std::unexpected(AttachmentError::of(AttachmentError::k_too_large));

  std::optional<std::string> filename;
  if (!name.empty() && is_valid_utf8(name)) filename = name;
  return upload_attachment(client, std::move(bytes), mime, session_id, std::move(filename));
}

}  // namespace tallowmere::backend
