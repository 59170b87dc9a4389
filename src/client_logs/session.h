// The edges of a run: start-up (queue reload, the previous run's marker,
// crash reports left behind), the orderly exit, and the logging layer that
// turns ERROR events into client-log events.
#pragma once

#include <filesystem>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "client_logs/client_logs.h"
#include "util/clock.h"
#include "util/log.h"

namespace tallowmere::client_logs {

inline constexpr std::string_view k_session_file = "client-logs-session.json";
inline constexpr std::string_view k_crashes_seen_file = "client-logs-crashes-seen.json";
inline constexpr std::string_view k_logs_folder = "logs";
inline constexpr std::size_t k_kept_crash_reports = 20;

struct SessionMarker {
  std::string session_id;
  bool clean_exit = false;
};

// The client-log folder: <roaming>/ai.tallowmere.app, or com.tallowmere in
// the private temporary folder when the roaming folder cannot be resolved.
std::filesystem::path default_client_log_dir();

// Reloads the queue, records an unclean end of the previous run and the
// crash reports not yet seen, prunes old crash reports, marks this run as
// not yet ended cleanly and returns the new state (not yet in the slot).
std::shared_ptr<ClientLogState> init_client_logs(const std::filesystem::path& dir,
                                                 std::shared_ptr<Clock> clock = nullptr);

void write_session_marker(const std::filesystem::path& path, const SessionMarker& marker);
std::optional<SessionMarker> read_session_marker(const std::filesystem::path& path);

// The orderly exit: marks the run clean and saves the queue. Does nothing
// before the state exists.
void on_exit_event();

// The per-event part of the logging layer: ERROR events, except those of the
// targets "hang" and "fe", of any target containing "client_logs" and those
// with a blank message, become "tracing" events with {"target": target}.
void client_log_layer(log::Level level, std::string_view target, std::string_view message,
                      std::span<const log::Field> fields);

// Puts client_log_layer on the logging pipeline's hook.
void install_client_log_layer();

}  // namespace tallowmere::client_logs
