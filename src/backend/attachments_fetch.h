// Fetching a reply body as raw bytes, bounded in size, with the service
// convention's attempt loop. Attachment bytes must not pass through the text
// decoding of HttpClient::send, and a hostile or broken host must not make
// us hold more than the attachment limit in memory.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <functional>
#include <string>

#include "backend/http.h"
#include "backend/mod.h"

namespace tallowmere::backend {

struct FetchedBody {
  std::uint16_t status = 0;
  std::string bytes;
  std::string content_type;
  bool truncated = false;  // only with FetchOptions::truncate_at_limit
};

struct FetchFailure {
  enum class Kind : std::uint8_t {
    Transport,  // no reply, or the reply's body broke off
    Status,     // a reply outside 200 to 299
    TooLarge,   // more than the limit arrived or was announced
    Cancelled,  // the cancel flag was raised
  };
  Kind kind = Kind::Transport;
  std::optional<TransportError> transport;
  std::uint16_t status = 0;
  std::optional<std::string> text;  // the reply text of a Status failure, when asked for

  BackendError to_backend_error() const;
};

struct FetchOptions {
  std::uint32_t attempts = 1;
  std::size_t limit = 0;             // most bytes of a 2xx body
  bool truncate_at_limit = false;    // keep the first `limit` bytes instead of failing
  bool read_error_text = false;      // keep the text of a non-2xx reply (bounded)
  const std::atomic<bool>* cancel = nullptr;
};

// Sends a fresh request from `build` for every attempt; retries retryable
// transport failures and statuses after retry_backoff_wait on the client's
// clock. A 2xx reply whose body cannot be read is not retried.
std::expected<FetchedBody, FetchFailure> fetch_bytes(const BackendClient& client,
                                                     const std::function<HttpRequest()>& build,
                                                     const FetchOptions& options);

}  // namespace tallowmere::backend
