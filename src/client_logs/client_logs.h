// The client-log record, the one process-wide queue of records and its file.
//
// Every source (ERROR log events, the UI, renderer hangs, crashes, an
// unclean end of the previous run) records through push_client_log; the
// uploader empties the queue into the service. Nothing here logs, so a
// push is safe from inside any logging call.
#pragma once

#include <cstddef>
#include <cstdint>
#include <deque>
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "util/clock.h"

namespace tallowmere::client_logs {

using Context = std::map<std::string, std::string>;

inline constexpr std::size_t k_queue_limit = 500;
inline constexpr std::size_t k_ts_chars = 64;
inline constexpr std::size_t k_area_chars = 64;
inline constexpr std::size_t k_event_chars = 500;
inline constexpr std::size_t k_context_key_chars = 64;
inline constexpr std::size_t k_context_value_chars = 200;

inline constexpr std::string_view k_queue_file = "client-logs-queue.json";

struct ClientLogEvent {
  std::string ts;
  std::string area;
  std::string event;
  std::optional<Context> context;  // never empty when present

  bool operator==(const ClientLogEvent&) const = default;
};

// The queue and the upload bookkeeping of this run. Created once by
// init_client_logs and kept until the process ends.
struct ClientLogState {
  ClientLogState(std::string session_id, std::filesystem::path dir, std::shared_ptr<Clock> clock,
                 std::deque<ClientLogEvent> queue);

  const std::string session_id;
  const std::filesystem::path dir;
  const std::shared_ptr<Clock> clock;
  const Clock::Instant started;

  // Whole seconds since `started`.
  std::uint64_t now_s() const;

  // Guards the six fields below and nothing else; never held during file
  // work or while logging.
  std::mutex lock;
  std::optional<std::uint64_t> last_push_s;
  std::deque<ClientLogEvent> queue;
  std::uint64_t last_upload_s = 0;
  std::uint64_t backoff_until_s = 0;
  std::uint32_t failures = 0;
  bool retry_now = false;

  // Held by a save from the snapshot of the queue to the rename of its file,
  // so concurrent saves never share the temporary file and the newest
  // snapshot is always the one that ends up on disk.
  std::mutex save_lock;
};

// The first n Unicode scalar values of `text` (never splits a character).
std::string truncate_chars(std::string_view text, std::size_t n);

// The current UTC time as "2026-01-02T03:04:05.678Z".
std::string format_client_log_ts(Clock::WallTime time);

// Applies every length limit; an empty context (after cutting) is none.
ClientLogEvent build_client_log_event(std::string_view ts, std::string_view area, std::string_view event,
                                      const std::optional<Context>& context);

// Appends, dropping the oldest events first so that at most 500 remain.
void client_log_queue_push(std::deque<ClientLogEvent>& queue, ClientLogEvent event);

// The queue file's bytes: a compact JSON array, keys "ts", "area", "event",
// then "context" when present.
std::string serialize_client_log_queue(const std::deque<ClientLogEvent>& queue);

// Reads a queue file's bytes; any malformed element rejects the whole file.
// Stored events are taken unchanged; only the newest 500 are kept.
std::optional<std::deque<ClientLogEvent>> parse_client_log_queue(std::string_view bytes);

// Writes the whole queue to "client-logs-queue.json" in the state's folder.
// Errors are swallowed.
void persist_client_log_queue(ClientLogState& state);

// Writes bytes through "<file>.tmp" and a rename; when the rename fails the
// file is written directly and the temporary file removed. Errors are
// swallowed. Shared by the client-log files.
void write_client_log_file(const std::filesystem::path& path, std::string_view bytes);

// Splits a long report into 1 to 10 texts of at most 500 characters:
// "{label}: {text}" when it fits, else "{label} [i/n]: {run}".
std::vector<std::string> chunk_log_message(std::string_view label, std::string_view text);

// The process-wide slot. The first state offered is kept; later ones are
// discarded. Empty until setup has created the state.
void set_client_log_state(std::shared_ptr<ClientLogState> state);
std::shared_ptr<ClientLogState> client_log_state();

// Records one event from any thread; does nothing before the state exists.
void push_client_log(std::string_view area, std::string_view event, const std::optional<Context>& context = {});

// Records a renderer hang report as "hang" events, one per piece.
void push_hang_report(std::string_view label, std::string_view body);

namespace testing {
// Empties the process-wide slot so that a test can start over. Tests only.
void reset_client_log_state();
}  // namespace testing

}  // namespace tallowmere::client_logs
