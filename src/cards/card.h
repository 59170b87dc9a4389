// The card: a chat message whose kind names the card type and whose payload
// (a JSON object) holds the card's fields, its status, its result keys and
// its error text. The UI names a card by its message id; every card command
// locates it, changes the payload in memory, writes the whole card back to
// the chat API (which re-indexes it) and then replies.
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include "backend/mod.h"
#include "util/json.h"
#include "util/json_record.h"

namespace tallowmere::cards {

using backend::BackendClient;
using backend::BackendError;
using json::Json;

// Stored as text under the payload key "status".
enum class CardStatus : std::uint8_t { pending, executing, applied, failed, rejected };
std::string_view card_status_text(CardStatus status);

struct LocatedCard {
  std::string session_id;
  std::optional<std::string> kind;
  Json payload = Json::object();  // an object, or null
};

// Finds the card. Without both a session id and a payload, the message
// index supplies the session id and the payload (Decode "unknown message
// {id}" when the id is not indexed), and the kind when none is given; with
// both, they are used as given and the index is not consulted. An empty
// payload text is an empty object; text that is not JSON is Decode "bad
// payload json: {reason}". A payload that is neither an object nor null
// could never take the status and result keys, so it is refused here, before
// any effect, as Decode "bad payload json: not a JSON object".
std::expected<LocatedCard, BackendError> locate_card(std::string_view message_id,
                                                     const std::optional<std::string>& session_id,
                                                     const std::optional<std::string>& payload_json,
                                                     const std::optional<std::string>& kind);

// The value under `key` when the payload is an object and it is a string,
// unchanged; otherwise the empty text.
std::string payload_str(const Json& payload, std::string_view key);
// The value under `key` when it is a non-empty string, unchanged.
std::optional<std::string> payload_nonempty_str(const Json& payload, std::string_view key);
// payload_str, trimmed of white space.
std::string payload_trimmed(const Json& payload, std::string_view key);
// A text key that must be a string when present (null included): missing
// gives the empty text, any other type fails `reader`.
std::string text_or_empty(const Json& object, std::string_view key, json::RecordReader& reader);

// Sets payload "status" (a null payload becomes an object first).
void set_card_status(Json& payload, CardStatus status);
void set_card_status_text(Json& payload, std::string_view status);
// Sets payload "errorMessage" to the text, or to JSON null without one.
void set_error_message(Json& payload, std::optional<std::string_view> text);

// Writes the card back: one POST of the whole row (sorted keys, the payload
// as compact JSON text) to the thread's messages, with the chat API's retry,
// then records the written card in the message index. On failure the index
// keeps what it had.
std::expected<void, BackendError> mark_card_sent(BackendClient& client, std::string_view message_id,
                                                 std::string_view session_id, std::string_view kind,
                                                 const Json& payload);

// The request of an approved card's effect: it must reach the service at
// most once, so it goes on a connection of its own, which the HTTP library
// never replays.
backend::HttpRequest effect_request(backend::HttpRequest request);

// "YYYY-MM-DDTHH:MM:SS.mmmZ" of the client's clock in UTC; the Unix epoch
// for a clock set before 1970.
std::string now_iso8601_millis(const BackendClient& client);

}  // namespace tallowmere::cards
