// Waking the user's assistant instance ahead of need: on signs of activity
// (and once, forced, at start) the instance is fetched with the wake flag,
// again while it still sleeps, and its host is remembered once it answers.
// Unforced probes are throttled; probes never overlap.
#pragma once

#include <atomic>
#include <chrono>
#include <memory>
#include <mutex>
#include <optional>

#include "util/clock.h"

namespace tallowmere::backend {
class BackendClient;
}
namespace tallowmere::shell {
class Shell;
}

namespace tallowmere::app {

inline constexpr std::chrono::milliseconds k_wake_probe_throttle{60'000};
inline constexpr std::chrono::milliseconds k_running_fresh_for{300'000};
inline constexpr std::chrono::seconds k_wake_retry_wait{2};
inline constexpr int k_wake_max_retries = 3;

// When the last probe passed its throttle test, and whether one is
// fetching. One per process; tests make their own.
struct WakeProbeGate {
  std::mutex mutex;
  std::optional<Clock::Instant> last_probe;
  std::atomic<bool> running{false};
};
WakeProbeGate& process_wake_probe_gate();

// The probe itself, on the calling thread. Times come from the client's
// clock.
void instance_wake_probe(const std::shared_ptr<backend::BackendClient>& client, bool force,
                         WakeProbeGate& gate = process_wake_probe_gate());

// Starts a probe detached on the asynchronous runtime; does nothing before
// the service client exists.
void trigger_wake_probe(shell::Shell& shell, bool force);

}  // namespace tallowmere::app
