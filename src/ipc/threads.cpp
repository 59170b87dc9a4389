/*
 * Runs the thread commands against the backend client and turns its results into replies. Listing
 * builds an array, while the other commands pass their result through done, which gives a null
 * reply or the backend's error text. Pin, mute and sound all go through push_session_update with a
 * single field each.
 */
#include "ipc/threads.h"

#include "app/app_state.h"
#include "backend/threads.h"
#include "chat/records.h"

namespace tallowmere::ipc::threads {
namespace {

Reply done(const std::expected<void, backend::BackendError>& result) {
  if (!result) return reject(backend::backend_error_to_string(result.error()));
  return null_reply();
}

// Requires call.state and its backend client to be set; the reference is only borrowed for the
// call.
backend::BackendClient& client(Call& call) { return *call.state->backend_client; }

}  // namespace

Reply list_sessions(Call& call) {
  auto sessions = backend::fetch_sessions(client(call));
  if (!sessions) return reject(backend::backend_error_to_string(sessions.error()));
  // Starting from an array makes an empty session list answer [] rather than null. The order is
  // the one fetched.
  OrderedJson out = OrderedJson::array();
  for (const auto& s : *sessions) out.push_back(chat::chat_session_json(s));
  return out;
}

Reply upsert_session(Call& call) { return done(backend::upsert_session(client(call), call.args.json("session"))); }

Reply set_thread_pinned(Call& call) {
  return done(backend::push_session_update(client(call), call.args.string("sessionId"),
                                           Json{{"pinned", call.args.boolean("pinned")}}));
}

Reply rename_thread(Call& call) {
  return done(backend::rename_thread(client(call), call.args.string("sessionId"), call.args.string("title")));
}

Reply set_thread_status(Call& call) {
  return done(backend::patch_session_status(client(call), call.args.string("sessionId"), call.args.string("status")));
}

Reply delete_thread(Call& call) { return done(backend::delete_thread(client(call), call.args.string("sessionId"))); }

Reply set_thread_notification_mute(Call& call) {
  // Without untilIso the key is still sent, with the value null: {"notification_muted_until":
  // null}. With it, the text is sent unchanged and unchecked.
  Json until = nullptr;
  if (auto given = call.args.opt_string("untilIso")) until = *given;
  return done(backend::push_session_update(client(call), call.args.string("sessionId"),
                                           Json{{"notification_muted_until", until}}));
}

Reply set_thread_notification_sound(Call& call) {
  return done(backend::push_session_update(client(call), call.args.string("sessionId"),
                                           Json{{"notification_sound_enabled", call.args.boolean("enabled")}}));
}

}  // namespace tallowmere::ipc::threads
