/*
 * Passes message requests to the backend layer and turns its errors into rejections. Deleting a
 * message and storing a card answer null; listing syncs the session first and answers with the
 * resulting thread.
 */
#include "ipc/messages.h"

#include "app/app_state.h"
#include "backend/chat.h"
#include "chat/records.h"

namespace tallowmere::ipc::messages {

Reply delete_message(Call& call) {
  auto done = backend::delete_message(*call.state->backend_client, call.args.string("sessionId"),
                                      call.args.string("messageId"));
  if (!done) return reject(backend::backend_error_to_string(done.error()));
  return null_reply();
}

Reply persist_card_row(Call& call) {
  backend::CardRow row;
  row.session_id = call.args.string("sessionId");
  row.message_id = call.args.string("messageId");
  row.kind = call.args.string("kind");
  row.payload_json = call.args.string("payloadJson");
  row.body = call.args.string("body");
  row.created_at = call.args.string("createdAt");
  row.status = call.args.opt_string("status");
  // An absent list leaves the row's default in place, while an empty list that was sent is stored
  // as empty.
  if (auto ids = call.args.opt_strings("mirrorThreadIds")) row.mirror_thread_ids = std::move(*ids);
  auto done = backend::persist_card_row(*call.state->backend_client, row);
  if (!done) return reject(backend::backend_error_to_string(done.error()));
  return null_reply();
}

Reply list_messages(Call& call) {
  auto thread = backend::sync_session_messages(*call.state->backend_client, call.args.string("sessionId"));
  if (!thread) return reject(backend::backend_error_to_string(thread.error()));
  // The serializer's output goes out through written_reply, which needs the call, instead of being
  // returned as a JSON value.
  return written_reply(call, chat::serialize_chat_messages(*thread));
}

}  // namespace tallowmere::ipc::messages
