// The chat API's thread list and the thread changes: the list mirrored into
// the local store (threads no longer listed are pruned), one thread posted
// whole after a patch of its cached copy, and the delete.
#pragma once

#include <expected>
#include <string>
#include <string_view>
#include <vector>

#include "backend/mod.h"
#include "chat/records.h"
#include "util/json.h"

namespace tallowmere::backend {

// Reads a thread list strictly; threads without a plain title are dropped,
// one malformed thread fails the whole list.
std::expected<std::vector<chat::ChatSession>, std::string> parse_sessions_reply(std::string_view body);

// The whole thread list in the chat API's order, written into the store
// with stale thread files pruned. When the call fails the cached threads
// (newest first) stand in for it unless there are none.
std::expected<std::vector<chat::ChatSession>, BackendError> fetch_sessions(BackendClient& client);

// POSTs any JSON value unchanged to "chat/sessions".
std::expected<void, BackendError> upsert_session(BackendClient& client, const json::Json& session);

// Applies `patch` (snake_case thread keys) to the cached thread, stamps
// updatedAt, saves it, then posts the whole thread with the patch's other
// keys. A thread that is not cached is refused without a request.
std::expected<void, BackendError> push_session_update(BackendClient& client, std::string_view session_id,
                                                      const json::Json& patch);
std::expected<void, BackendError> patch_session_status(BackendClient& client, std::string_view session_id,
                                                       std::string_view status);
// The title, and the recipient name too unless the thread is the
// assistant's own or a project or log thread.
std::expected<void, BackendError> rename_thread(BackendClient& client, std::string_view session_id,
                                                std::string_view title);
// DELETE "chat/sessions/{id}"; 404 counts as done. The store is left alone.
std::expected<void, BackendError> delete_thread(BackendClient& client, std::string_view session_id);

// "YYYY-MM-DDTHH:MM:SSZ" in UTC; times before 1970 give the epoch.
std::string session_stamp(std::chrono::system_clock::time_point when);

}  // namespace tallowmere::backend
