/*
 * Finds a card by searching threads through the chat API and writes a changed one back as a
 * complete row. The lookup tries the assistant thread before it asks for the list of threads, so a
 * card found there costs no listing. Saving puts the new payload into the message first and builds
 * the row from that, and the same message is handed back once the post has succeeded.
 */
#include "drafts/card_access.h"

#include <optional>
#include <span>
#include <vector>

#include "backend/chat.h"
#include "backend/threads.h"

namespace tallowmere::drafts {
namespace {

std::optional<chat::ChatMessage> find_in_thread(BackendClient& client, std::string_view session_id,
                                                std::string_view message_id) {
  // A thread that cannot be synchronised (and has nothing cached) cannot
  // hold the card as far as we can tell; the search goes on elsewhere.
  auto messages = backend::sync_session_messages(client, session_id);
  if (!messages) return std::nullopt;
  for (auto& message : *messages) {
    if (message.id == message_id) return std::move(message);
  }
  return std::nullopt;
}

}  // namespace

std::expected<chat::ChatMessage, BackendError> load_card_message(BackendClient& client, std::string_view message_id) {
  if (auto found = find_in_thread(client, k_assistant_thread, message_id)) return std::move(*found);
  auto sessions = backend::fetch_sessions(client);
  if (!sessions) return std::unexpected(std::move(sessions.error()));
  for (const auto& session : *sessions) {
    if (session.id == k_assistant_thread) continue;
    if (auto found = find_in_thread(client, session.id, message_id)) return std::move(*found);
  }
  // This is also the answer when the thread that holds the card could not be synchronised, since
  // find_in_thread reports that like a miss.
  return std::unexpected(BackendError::decode("message_not_found"));
}

json::Json card_row(const chat::ChatMessage& message) {
  json::Json row = json::Json::object();
  row["id"] = message.id;
  row["role"] = message.role;
  row["body_plaintext"] = message.body;
  row["status"] = message.status;
  row["created_at"] = message.created_at;
  row["attachment_ids"] = message.attachment_ids;
  row["kind"] = message.kind ? json::Json(*message.kind) : json::Json(nullptr);
  // A message without a payload is posted with an empty text here, whereas a missing kind is
  // posted as null.
  row["payload_json"] = message.payload_json.value_or("");
  return row;
}

std::expected<chat::ChatMessage, BackendError> save_card_message(chat::ChatMessage message, json::Json payload,
                                                                 BackendClient& client) {
  message.payload_json = json::dump(payload);
  if (auto posted = backend::post_chat_message(client, message.session_id, card_row(message)); !posted) {
    return std::unexpected(std::move(posted.error()));
  }
  return message;
}

}  // namespace tallowmere::drafts
