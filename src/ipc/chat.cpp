/*
 * Connects the chat commands to the backend client and the chat store. Most bodies do their work
 * inline and return the answer. The reply stream instead takes the responder and moves to its own
 * thread, where chunks go out as shell events while the command itself is answered once, when the
 * stream ends or fails.
 */
#include "ipc/chat.h"

#include "app/app_state.h"
#include "backend/chat.h"
#include "backend/chat_route.h"
#include "backend/chat_stream.h"
#include "chat/store.h"
#include "ipc/dispatcher.h"
#include "ipc/events.h"
#include "shell/shell.h"

namespace tallowmere::ipc::chat {
Reply send_message(Call& call) {
  std::vector<std::string> attachments;
  // Without attachmentIds the list stays empty, so a message with no attachments needs no special
  // case.
  if (auto given = call.args.opt_strings("attachmentIds")) attachments = std::move(*given);
  auto sent = backend::send_user_message(*call.state->backend_client, call.args.string("sessionId"),
                                         call.args.string("body"), std::move(attachments));
  if (!sent) return reject(backend::backend_error_to_string(sent.error()));
  OrderedJson out = OrderedJson::object();
  out["userMessageId"] = sent->user_message_id;
  out["assistantMessageId"] = sent->assistant_message_id;
  return out;
}
Reply open_stream(Call& call) {
  backend::StreamTurn turn;
  turn.message_id = call.args.string("messageId");
  turn.session_id = call.args.string("sessionId");
  turn.messages = call.args.json("messages");
  if (auto given = call.args.opt_strings("attachmentIds")) turn.attachment_ids = std::move(*given);
  // A reply can stream for minutes: it gets a thread of its own so that it
  // never holds a worker of the pool.
  auto responder = call.take_responder();
  // The thread outlives this Call, so the lambda holds its own shared_ptr to the state and must
  // not capture the call. The shell can be a bare pointer because it outlives every call.
  auto state = call.state;
  shell::Shell* shell = &call.shell;
  async_runtime().spawn_blocking("tallowmere-chat-stream", [turn = std::move(turn), responder, state, shell] {
    // The result of emit is discarded on purpose: a chunk that could not be delivered does not end
    // the stream.
    auto emit = [shell](const OrderedJson& chunk) { (void)shell->emit(events::k_chat_stream_chunk, json::dump(chunk)); };
    auto ended = backend::open_stream(*state->backend_client, turn, emit);
    if (ended) {
      responder.answer(null_reply());
    } else {
      responder.answer(reject(backend::backend_error_to_string(ended.error())));
    }
  });
  // Ignored by the dispatcher, since the responder has been taken; the real answer comes from the
  // thread.
  return null_reply();
}

Reply cancel_stream(Call& call) {
  // The key is the same messageId that open_stream put into its turn. No result is checked, so the
  // command resolves with null whether or not such a stream was running.
  backend::cancel_stream(call.args.string("messageId"));
  return null_reply();
}
Reply route_project(Call& call) {
  auto route = backend::route_project(*call.state->backend_client, call.args.string("transcript"),
                                      call.args.string("currentThreadId"), call.args.json("projects"));
  if (!route) return reject(backend::backend_error_to_string(route.error()));
  return backend::project_route_json(*route);
}
Reply settle_interrupted_turns(Call& call) {
  auto dir = ::tallowmere::chat::current_chat_store_dir(*call.state->backend_client->store);
  // The cast to a fixed-width unsigned type makes the result a plain JSON number.
  return OrderedJson(static_cast<std::uint64_t>(::tallowmere::chat::settle_interrupted_turns(dir)));
}

}  // namespace tallowmere::ipc::chat
