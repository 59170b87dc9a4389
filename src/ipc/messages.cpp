#include "ipc/messages.h"

#include "app/app_state.h"
#include "backend/chat.h"
#include "chat/records.h"

namespace tallowmere::ipc::messages {
namespace {

// Until its subsystem is built, every command of this family reads its
// arguments as its row says and then answers that it is not available yet.
constexpr std::string_view k_feature = "Chat";

}  // namespace

Reply delete_message(Call&) { return std::unexpected(not_available(k_feature)); }
Reply persist_card_row(Call&) { return std::unexpected(not_available(k_feature)); }

Reply list_messages(Call& call) {
  auto thread = backend::sync_session_messages(*call.state->backend_client, call.args.string("sessionId"));
  if (!thread) return reject(backend::backend_error_to_string(thread.error()));
  OrderedJson out = OrderedJson::array();
  for (const auto& m : *thread) out.push_back(chat::chat_message_json(m));
  return out;
}

}  // namespace tallowmere::ipc::messages
