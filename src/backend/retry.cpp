/*
 * Decides whether a failed call deserves another attempt and how long to wait before it. Statuses
 * are matched against a fixed list, transport errors by their kind first and then by words in
 * their text. The wait doubles with each failed attempt up to a cap, and its upper half is random,
 * so clients that failed together spread out.
 */
#include "backend/retry.h"

#include <array>
#include <cmath>
#include <limits>
#include <string>
#include <string_view>

#include "util/text.h"

namespace tallowmere::backend {

namespace {

constexpr std::array<std::string_view, 13> k_network_words = {
    "econnreset", "etimedout",       "econnrefused",     "epipe",           "eai_again",
    "enotfound",  "socket hang up",  "aborted",          "timeout",         "network",
    "other side closed", "connection reset", "connection closed",
};

}  // namespace

bool is_retryable_status(std::uint16_t status) {
  switch (status) {
    case 408: case 425: case 429: case 500: case 502: case 503: case 504: case 529:
      return true;
    default:
      return false;
  }
}

bool is_retryable_transport_error(const TransportError& error) {
  if (error.is_timeout() || error.is_connect()) return true;
  // The table holds lower-case words, so the text is folded before the substring search.
  const std::string text = to_lower_full(error.to_string());
  for (std::string_view word : k_network_words) {
    if (text.find(word) != std::string::npos) return true;
  }
  return false;
}

std::chrono::milliseconds retry_backoff_wait(std::uint64_t base_ms, std::uint64_t cap_ms, std::uint32_t attempt,
                                             Rng& rng) {
  constexpr std::uint64_t max = std::numeric_limits<std::uint64_t>::max();
  const std::uint32_t exponent = attempt == 0 ? 0 : attempt - 1;
  // A shift by 64 or more is undefined, hence the substitute factor.
  const std::uint64_t factor = exponent >= 64 ? max : (std::uint64_t{1} << exponent);
  std::uint64_t d;
  // Dividing tests for overflow without causing it. With base 300, cap 4000 and attempt 5, the
  // factor 16 gives 4800, cut to 4000, so the wait lies between 2000 and 4000 ms.
  if (base_ms != 0 && factor > max / base_ms) {
    d = cap_ms;
  } else {
    d = base_ms * factor;
    if (d > cap_ms) d = cap_ms;
  }
  const double half = static_cast<double>(d) / 2.0;
  const double u = static_cast<double>(rng.next_u64() >> 11) / 9007199254740992.0;  // [0, 1)
  const double wait = std::round(half + u * half);
  if (!(wait > 0.0)) return std::chrono::milliseconds{0};
  if (wait >= 9.2e18) return std::chrono::milliseconds{std::numeric_limits<std::chrono::milliseconds::rep>::max()};
  return std::chrono::milliseconds{static_cast<std::int64_t>(wait)};
}

}  // namespace tallowmere::backend
