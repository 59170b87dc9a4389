// The streaming client of the user's assistant host: one chat turn's reply,
// read as server-sent events from "/v1/chat/completions" and relayed as
// chunks. It writes nothing; the finished reply reaches the thread through
// message sync.
#pragma once

#include <chrono>
#include <expected>
#include <string>
#include <string_view>
#include <vector>

#include "backend/mod.h"
#include "chat/sse.h"
#include "util/json.h"

namespace tallowmere::backend {

struct StreamTurn {
  std::string message_id;  // the id send_message reserved for the reply
  std::string session_id;
  json::Json messages = json::Json::array();  // passed on untouched
  std::vector<std::string> attachment_ids;
};

// Streams the reply of one turn, emitting every chunk through `emit` in
// order. Succeeds when the reply was relayed to its end or the turn was
// cancelled; fails with the error that ended it otherwise. The cancel mark
// of the turn's id is cleared on every exit.
std::expected<void, BackendError> open_stream(BackendClient& client, const StreamTurn& turn,
                                              const chat::ChunkSink& emit);

// Marks the turn's stream to be abandoned: before its next attempt or
// received piece, and at once while it waits for the host to send.
void cancel_stream(std::string_view message_id);
bool is_stream_cancelled(std::string_view message_id);
void clear_stream_cancel(std::string_view message_id);

// The last recorded state of the instance (Unknown before any fetch).
InstanceStatus cached_instance_state(const BackendClient& client);
// Probes the instance with waking on until it runs, gives up after 120 s
// or on a failed/stopped/deleted state, or the probe fails. Emits one
// "waking" chunk the first time the instance is seen not running.
void wake_assistant_host(BackendClient& client, std::string_view message_id, const chat::ChunkSink& emit);

// The base wait before counted retry n (1..6) of a stream; 0 for n = 0.
std::chrono::milliseconds stream_retry_base(std::uint32_t retry);

// "Current wall clock: Tuesday, December 15, 2026 (2026-12-15T10:12:34.5+01:00,
// timezone Europe/Berlin). Use this …" for `now` in the named zone; a name
// the database does not hold is shown at offset +00:00.
std::string wall_clock_text(std::chrono::system_clock::time_point now, std::string_view zone_name);

// The request body (keys of every object byte-sorted when written).
json::Json stream_request_body(const StreamTurn& turn, std::string_view wall_clock);

}  // namespace tallowmere::backend
