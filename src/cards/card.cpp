/*
 * Finds a card, reads and changes its payload, and stores it again. locate_card turns the caller's
 * pieces or an index entry into a LocatedCard; callers then edit its payload in memory through the
 * setters and hand it to mark_card_sent, which posts the row before it updates the message index.
 * The index is the state shared between calls: a later locate_card without a payload reads what
 * the last successful write put there.
 */
#include "cards/card.h"

#include <span>

#include "backend/chat.h"
#include "chat/index.h"
#include "chat/records.h"
#include "util/text.h"

namespace tallowmere::cards {

// The switch has no default, so a compiler can warn when an enumerator is added without a text.
// The last return covers a value outside the enumerators.
std::string_view card_status_text(CardStatus status) {
  switch (status) {
    case CardStatus::pending: return "pending";
    case CardStatus::executing: return "executing";
    case CardStatus::applied: return "applied";
    case CardStatus::failed: return "failed";
    case CardStatus::rejected: return "rejected";
  }
  return "failed";
}

std::expected<LocatedCard, BackendError> locate_card(std::string_view message_id,
                                                     const std::optional<std::string>& session_id,
                                                     const std::optional<std::string>& payload_json,
                                                     const std::optional<std::string>& kind) {
  LocatedCard card;
  std::string_view payload_text;
  // Declared outside the branch because payload_text only views the text held here, and that text
  // must live until it is parsed.
  std::optional<chat::IndexedMessage> indexed;
  // The two pieces are used together or not at all. With a session id but no payload, both come
  // from the index and the given session id is dropped.
  if (session_id && payload_json) {
    card.session_id = *session_id;
    card.kind = kind;
    payload_text = *payload_json;
  } else {
    indexed = chat::lookup_indexed_message(message_id);
    if (!indexed) return std::unexpected(BackendError::decode(fmt::format("unknown message {}", message_id)));
    card.session_id = indexed->session_id;
    card.kind = kind ? kind : indexed->kind;
    if (indexed->payload_json) payload_text = *indexed->payload_json;
  }
  // Returns the default empty object. The text "null" is different: it parses, passes the check
  // below and leaves a null payload, which the setters turn into an object.
  if (payload_text.empty()) return card;
  auto parsed = json::parse_strict(payload_text);
  if (!parsed) return std::unexpected(BackendError::decode(fmt::format("bad payload json: {}", parsed.error())));
  if (!parsed->is_object() && !parsed->is_null()) {
    return std::unexpected(BackendError::decode("bad payload json: not a JSON object"));
  }
  card.payload = std::move(*parsed);
  return card;
}

// A missing key and a wrong type both give empty text, but only the wrong type fails the reader,
// so the result means nothing until the reader has been checked.
std::string text_or_empty(const Json& object, std::string_view key, json::RecordReader& reader) {
  auto it = object.find(key);
  if (it == object.end()) return {};
  if (!it->is_string()) {
    reader.fail(fmt::format("invalid type: expected string, found {} at `{}`", json::type_name(*it), key));
    return {};
  }
  return it->get<std::string>();
}

std::string payload_str(const Json& payload, std::string_view key) {
  if (!payload.is_object()) return {};
  auto it = payload.find(key);
  if (it == payload.end() || !it->is_string()) return {};
  return it->get<std::string>();
}

// Only the empty text counts as nothing: " " is returned as it is, while payload_trimmed would
// give "" for it.
std::optional<std::string> payload_nonempty_str(const Json& payload, std::string_view key) {
  std::string value = payload_str(payload, key);
  if (value.empty()) return std::nullopt;
  return value;
}

std::string payload_trimmed(const Json& payload, std::string_view key) {
  // The copy is needed because the trimmed text lies inside the temporary string from payload_str,
  // which is gone after this statement.
  return std::string(trim_white_space(payload_str(payload, key)));
}

void set_card_status_text(Json& payload, std::string_view status) {
  // Null is the one non-object that locate_card lets through, so after this line the key has an
  // object to go into.
  if (payload.is_null()) payload = Json::object();
  payload["status"] = status;
}

void set_card_status(Json& payload, CardStatus status) { set_card_status_text(payload, card_status_text(status)); }

void set_error_message(Json& payload, std::optional<std::string_view> text) {
  if (payload.is_null()) payload = Json::object();
  if (text) payload["errorMessage"] = *text;
  else payload["errorMessage"] = nullptr;
}

std::expected<void, BackendError> mark_card_sent(BackendClient& client, std::string_view message_id,
                                                 std::string_view session_id, std::string_view kind,
                                                 const Json& payload) {
  // Serialized once, so the posted row and the index entry hold the same text.
  const std::string payload_text = json::dump(payload);
  const auto indexed = chat::lookup_indexed_message(message_id);
  // A rewrite keeps the role and creation time of the indexed message. A card not yet indexed is
  // written as an assistant message created now.
  const std::string role = indexed ? indexed->role : "assistant";
  const std::string created_at = indexed ? indexed->created_at : now_iso8601_millis(client);

  // Json keeps its keys in byte order, so the row and its payload text both
  // go out sorted.
  Json row = Json::object();
  row["id"] = message_id;
  row["role"] = role;
  row["body_plaintext"] = "";
  // This is the status of the chat row, not of the card: a card whose effect failed is still a
  // "sent" row, with "failed" inside its payload text.
  row["status"] = "sent";
  row["created_at"] = created_at;
  row["kind"] = kind;
  row["payload_json"] = payload_text;
  if (auto posted = backend::post_chat_message(client, session_id, row); !posted) {
    return std::unexpected(std::move(posted.error()));
  }

  // Reached only after the POST succeeded, so the index takes no card state that the chat API
  // refused.
  chat::ChatMessage written;
  written.id = std::string(message_id);
  written.session_id = std::string(session_id);
  written.role = role;
  written.status = "sent";
  written.created_at = created_at;
  written.kind = std::string(kind);
  written.payload_json = payload_text;
  chat::index_chat_messages(std::span(&written, 1));
  return {};
}

backend::HttpRequest effect_request(backend::HttpRequest request) {
  // Sets a flag and sends nothing. How often the request goes out is up to the caller, as in the
  // loop of create_cron_job.
  request.fresh_connection = true;
  return request;
}

std::string now_iso8601_millis(const BackendClient& client) {
  auto now = client.clock->now();
  // A negative count is replaced by the epoch, so such a clock gives "1970-01-01T00:00:00.000Z".
  if (now.time_since_epoch().count() < 0) now = Clock::WallTime{};
  return backend::rfc3339_millis(now);
}

}  // namespace tallowmere::cards
