// When a failed service call is tried again, and how long it waits first.
#pragma once

#include <chrono>
#include <cstdint>

#include "backend/http.h"
#include "util/rng.h"

namespace tallowmere::backend {

// The constants of every retrying call.
inline constexpr std::uint64_t k_retry_base_ms = 300;
inline constexpr std::uint64_t k_retry_cap_ms = 4000;
inline constexpr std::uint32_t k_retry_attempts = 3;

// 408, 425, 429, 500, 502, 503, 504 and 529.
bool is_retryable_status(std::uint16_t status);

// Timeouts and failed connections, and errors whose one-line text (lower
// case) names one of the usual network failures.
bool is_retryable_transport_error(const TransportError& error);

// The wait after `attempt` failed attempts (counting from 1; 0 counts as 1):
// uniform in [d/2, d] with d = min(base * 2^(attempt-1), cap), rounded to
// whole milliseconds. Saturates instead of overflowing.
std::chrono::milliseconds retry_backoff_wait(std::uint64_t base_ms, std::uint64_t cap_ms, std::uint32_t attempt,
                                             Rng& rng);

}  // namespace tallowmere::backend
