// A Drive file named by its download URL becomes a chat attachment: fetched
// with the Google token of the user's Google integration, then staged like
// any local file.
#include <algorithm>
#include <optional>

#include "backend/attachments.h"
#include "backend/attachments_fetch.h"
#include "backend/provider_token.h"
#include "backend/retry.h"
#include "util/text.h"
#include "util/web_url.h"

namespace tallowmere::backend {
namespace {

constexpr std::string_view k_too_large_text = "Drive file is too large to attach (max 100 MB).";

// The Drive path as the request will carry it: under "/drive/", with no
// dot segment (as written, or percent-encoded for the server to resolve)
// and no encoded slash or backslash that could step out of it there.
bool is_drive_path(const NormalisedUrl& url) {
  if (url.had_dot_segments || !url.path.starts_with("/drive/")) return false;
  const std::string lower = ascii_lower(url.path);
  if (lower.find("%2f") != std::string::npos || lower.find("%5c") != std::string::npos ||
      lower.find('\\') != std::string::npos) {
    return false;
  }
  std::size_t at = 0;
  while (at <= lower.size()) {
    const auto slash = std::min(lower.find('/', at), lower.size());
    const std::string_view segment = std::string_view(lower).substr(at, slash - at);
    for (std::string_view dots : {".", "..", "%2e", ".%2e", "%2e.", "%2e%2e"}) {
      if (segment == dots) return false;
    }
    at = slash + 1;
  }
  return true;
}

// The URL checked in the form libcurl's parser gives it, which is the form
// that is sent; nothing when it is not a Drive URL.
std::optional<std::string> drive_request_url(std::string_view url) {
  auto parsed = normalise_http_url(url);
  if (!parsed || parsed->scheme != "https" || parsed->host != k_google_apis_host || !is_drive_path(*parsed)) {
    return std::nullopt;
  }
  return std::move(parsed->url);
}

}  // namespace

bool is_drive_url(std::string_view url) { return drive_request_url(url).has_value(); }

std::expected<StagedAttachment, std::string> drive_download_chip(BackendClient& client, std::string_view url,
                                                                 std::string_view mime, std::string filename) {
  const auto request_url = drive_request_url(url);
  if (!request_url) return std::unexpected(std::string("refusing to fetch a non-Drive URL"));

  auto token = provider_token(client);
  if (!token) {
    const BackendError& error = token.error();
    if (error.kind == BackendError::Kind::NotSignedIn || error.kind == BackendError::Kind::NotConfigured) {
      return std::unexpected(std::string("Google sign-in expired — reconnect Google in Integrations."));
    }
    if (error.kind == BackendError::Kind::Http && error.status == 404) {
      return std::unexpected(std::string("Google isn't connected — connect it in Integrations."));
    }
    return std::unexpected("Could not reach Google Drive: " + backend_error_to_string(error));
  }

  FetchOptions options;
  options.attempts = k_retry_attempts;
  options.limit = k_attachment_max_bytes;
  options.read_error_text = true;
  const std::string& target = *request_url;
  auto fetched = fetch_bytes(client, [&] { return bearer_auth(http_request(Method::Get, target), *token); }, options);
  if (!fetched) {
    const FetchFailure& failure = fetched.error();
    if (failure.kind == FetchFailure::Kind::TooLarge) return std::unexpected(std::string(k_too_large_text));
    if (failure.kind == FetchFailure::Kind::Status && (failure.status == 401 || failure.status == 403)) {
      clear_provider_token_cache(client);
      return std::unexpected(std::string("Drive rejected our token. Reconnect Google in Integrations."));
    }
    if (failure.kind == FetchFailure::Kind::Status && failure.status == 404) {
      return std::unexpected(std::string("Drive file not found."));
    }
    return std::unexpected("Drive download failed: " + backend_error_to_string(failure.to_backend_error()));
  }

  auto staged = upload_attachment(client, std::move(fetched->bytes), mime, k_staging_session_id, std::move(filename));
  if (!staged) {
    const AttachmentError& error = staged.error();
    if (error.code == AttachmentError::k_not_signed_in) return std::unexpected(std::string("Sign in to attach this file."));
    if (error.code == AttachmentError::k_too_large) return std::unexpected(std::string(k_too_large_text));
    if (error.code == AttachmentError::k_unsupported_type) {
      return std::unexpected(std::string("That file type can't be attached."));
    }
    std::string text = "Couldn't stage the Drive file";
    if (error.http_status) text += " (HTTP " + std::to_string(*error.http_status) + ")";
    return std::unexpected(text + ".");
  }
  return std::move(*staged);
}

}  // namespace tallowmere::backend
