/*
 * Runs a wake probe in stages: session and host checks, a throttle under the gate's mutex, a flag
 * that admits one fetching probe, then a fetch loop that retries while the instance sleeps. The
 * probe blocks its thread, so trigger_wake_probe spawns it on the runtime.
 */
#include "app/wake_probe.h"

#include "app/app_state.h"
#include "backend/instance.h"
#include "backend/session.h"
#include "ipc/dispatcher.h"
#include "shell/shell.h"
#include "util/log.h"

namespace tallowmere::app {

namespace {

// An unset time is never young, so a first probe isn't throttled. The limit is exclusive: 59,999
// ms is younger than 60,000, 60,000 is not.
bool younger_than(const Clock& clock, const std::optional<Clock::Instant>& when, std::chrono::milliseconds limit) {
  if (!when) return false;
  const auto elapsed = std::chrono::duration_cast<std::chrono::milliseconds>(clock.instant() - *when);
  return elapsed < limit;
}

}  // namespace

WakeProbeGate& process_wake_probe_gate() {
  static WakeProbeGate gate;
  return gate;
}

void instance_wake_probe(const std::shared_ptr<backend::BackendClient>& client, bool force, WakeProbeGate& gate) {
  using backend::InstanceStatus;
  if (!backend::stored_session_state(*client)) return;
  if (!client->connection_host()) return;
  Clock& clock = *client->clock;
  {
    // Testing and stamping under one lock keeps two callers from both passing on the same old
    // time.
    std::lock_guard lock(gate.mutex);
    if (!force) {
      const bool recent = younger_than(clock, gate.last_probe, k_wake_probe_throttle);
      const bool fresh = younger_than(clock, client->last_instance_fetch(), k_running_fresh_for);
      if (recent) return;
      if (client->last_instance_status() == InstanceStatus::Running && fresh) return;
    }
    gate.last_probe = clock.instant();
  }
  // A true old value means another probe is fetching and will clear the flag itself; force doesn't
  // bypass this.
  if (gate.running.exchange(true)) return;

  int retries = 0;
  while (true) {
    auto info = backend::fetch_instance(*client, true);
    if (!info) {
      log::debug("chat", "instance wake probe failed", {{"error", backend::backend_error_to_string(info.error())}});
      break;
    }
    // With three retries this makes at most four fetches and 6 s of waiting.
    if (info->status == InstanceStatus::Asleep && retries < k_wake_max_retries) {
      ++retries;
      clock.sleep_for(k_wake_retry_wait);
      continue;
    }
    if (info->status == InstanceStatus::Running || info->status == InstanceStatus::Waking) {
      if (info->connection_host && !info->connection_host->empty()) {
        backend::set_connection_host(*client, *info->connection_host);
      }
    } else {
      log::info("chat", "instance wake probe: not connectable",
                {{"status", backend::instance_status_str(info->status)}});
    }
    break;
  }
  // Leave the loop by break: a return there would keep the flag set and block later probes.
  gate.running.store(false);
}

void trigger_wake_probe(shell::Shell& shell, bool force) {
  auto state = shell.app_state();
  if (!state || !state->backend_client) return;
  ipc::async_runtime().spawn([client = state->backend_client, force] { instance_wake_probe(client, force); });
}

}  // namespace tallowmere::app
