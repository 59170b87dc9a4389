/*
 * Reads an HTTP reply body into memory under a byte limit and tries again after failures that may
 * pass. fetch_bytes runs the loop and hands each attempt to fetch_once, which streams the reply
 * through two handlers: the head handler decides whether the body is wanted, the chunk handler
 * counts it against the limit. The handlers share local flags, which fetch_once turns into a body
 * or a FetchFailure once the stream has ended. Callers see the failure of the last attempt only.
 */
#include "backend/attachments_fetch.h"

#include <charconv>

#include "backend/retry.h"
#include "util/text.h"

namespace tallowmere::backend {
namespace {

// The text of an error reply is kept for messages only; a page of it is plenty.
constexpr std::size_t k_error_text_limit = 64 * 1024;

// The first header with this name decides, and its whole value must be a number: "120" gives 120,
// while "120, 120", an empty value or one too large for 64 bits gives nothing. The caller then
// treats the length as not announced and relies on counting the chunks.
std::optional<std::uint64_t> header_number(const std::vector<std::pair<std::string, std::string>>& headers,
                                           std::string_view name) {
  for (const auto& [key, value] : headers) {
    if (!equals_ignoring_ascii_case(key, name)) continue;
    std::uint64_t number = 0;
    auto [end, ec] = std::from_chars(value.data(), value.data() + value.size(), number);
    if (ec != std::errc() || end != value.data() + value.size()) return std::nullopt;
    return number;
  }
  return std::nullopt;
}

std::string header_text(const std::vector<std::pair<std::string, std::string>>& headers, std::string_view name) {
  for (const auto& [key, value] : headers) {
    if (equals_ignoring_ascii_case(key, name)) return value;
  }
  return {};
}

// One attempt.
std::expected<FetchedBody, FetchFailure> fetch_once(const BackendClient& client, const HttpRequest& request,
                                                    const FetchOptions& options) {
  FetchedBody out;
  bool too_large = false;
  bool success = false;
  std::string error_text;
  StreamHandler handler;
  handler.on_head = [&](std::uint16_t status, const std::vector<std::pair<std::string, std::string>>& headers) {
    out.status = status;
    out.content_type = header_text(headers, "content-type");
    success = status >= 200 && status <= 299;
    // Returning false ends the stream at the head, so an error body is read only when its text was
    // asked for.
    if (!success) return options.read_error_text;
    if (!options.truncate_at_limit) {
      if (auto announced = header_number(headers, "content-length"); announced && *announced > options.limit) {
        too_large = true;
        return false;
      }
      // The announced length is at most the limit here, so a false header cannot make this reserve
      // more than that.
      if (auto announced = header_number(headers, "content-length")) out.bytes.reserve(*announced);
    }
    return true;
  };
  handler.on_chunk = [&](std::string_view chunk) {
    if (!success) {
      // With 65,000 bytes of error text held, room is 536: a chunk of 1,000 is cut to 536, the
      // buffer is full and reading stops.
      const std::size_t room = k_error_text_limit - std::min(k_error_text_limit, error_text.size());
      error_text.append(chunk.substr(0, room));
      return error_text.size() < k_error_text_limit;
    }
    // The bytes held never exceed the limit, so the subtraction cannot wrap. With a limit of 10
    // and 8 held, a chunk of 5 is over: truncation keeps 2 more bytes, otherwise the fetch fails
    // as too large. A body of exactly the limit passes.
    if (chunk.size() > options.limit - out.bytes.size()) {
      if (options.truncate_at_limit) {
        out.bytes.append(chunk.substr(0, options.limit - out.bytes.size()));
        out.truncated = true;
      } else {
        too_large = true;
      }
      return false;
    }
    out.bytes.append(chunk);
    return true;
  };
  auto ended = client.http->stream(request, handler, options.cancel);
  if (!ended) {
    FetchFailure failure;
    // A status of 0 means that no head arrived. A break after a 2xx head falls through to
    // Transport, because the partial body is of no use.
    if (out.status != 0 && !success) {
      // The error reply broke off while its text was read: the status stands.
      failure.kind = FetchFailure::Kind::Status;
      failure.status = out.status;
      failure.text = decode_body_text(error_text, out.content_type);
      return std::unexpected(std::move(failure));
    }
    failure.kind = FetchFailure::Kind::Transport;
    failure.transport = std::move(ended.error());
    return std::unexpected(std::move(failure));
  }
  if (*ended == StreamEnd::Cancelled) return std::unexpected(FetchFailure{FetchFailure::Kind::Cancelled});
  // Stopping the stream from a handler is not an error of the stream itself, so the flags must be
  // looked at before the body is returned.
  if (too_large) return std::unexpected(FetchFailure{FetchFailure::Kind::TooLarge});
  if (!success) {
    FetchFailure failure{FetchFailure::Kind::Status};
    failure.status = out.status;
    if (options.read_error_text) failure.text = decode_body_text(error_text, out.content_type);
    return std::unexpected(std::move(failure));
  }
  return out;
}

}  // namespace

BackendError FetchFailure::to_backend_error() const {
  switch (kind) {
    case Kind::Transport:
      return transport ? BackendError::from_transport(*transport) : BackendError::other("transport failure");
    case Kind::Status: return BackendError::http(status, text);
    case Kind::TooLarge: return BackendError::other("reply too large");
    case Kind::Cancelled: return BackendError::other("cancelled");
  }
  return BackendError::other("fetch failed");
}

std::expected<FetchedBody, FetchFailure> fetch_bytes(const BackendClient& client,
                                                     const std::function<HttpRequest()>& build,
                                                     const FetchOptions& options) {
  // Zero attempts count as one, so at least one request is sent and last holds a real failure on
  // leaving the loop.
  const std::uint32_t attempts = std::max<std::uint32_t>(options.attempts, 1);
  FetchFailure last;
  for (std::uint32_t attempt = 1; attempt <= attempts; ++attempt) {
    auto fetched = fetch_once(client, build(), options);
    if (fetched) return fetched;
    last = std::move(fetched.error());
    bool retryable = false;
    if (last.kind == FetchFailure::Kind::Status) {
      retryable = is_retryable_status(last.status);
    } else if (last.kind == FetchFailure::Kind::Transport && last.transport) {
      // A body that broke off after a 2xx head is not sent again.
      retryable = last.transport->kind != TransportError::Kind::Body && is_retryable_transport_error(*last.transport);
    }
    // TooLarge and Cancelled leave retryable false and end the loop at once. There is no wait
    // after the final attempt: three failed attempts sleep twice.
    if (!retryable || attempt == attempts) break;
    client.clock->sleep_for(retry_backoff_wait(k_retry_base_ms, k_retry_cap_ms, attempt, *client.rng));
  }
  return std::unexpected(std::move(last));
}

}  // namespace tallowmere::backend
