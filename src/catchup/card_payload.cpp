/*
 * Parses a card's payload and sets keys in it, as two separate steps. An array or a number passes
 * the parse and is refused only when a key is set.
 */
#include "catchup/card_payload.h"

namespace tallowmere::catchup {

using backend::BackendError;

// Worded as the card commands of the approval engine word it.
constexpr std::string_view k_not_an_object = "bad payload json: not a JSON object";

std::expected<json::Json, BackendError> generic_payload(const chat::ChatMessage& card) {
  if (!card.payload_json) return json::Json::object();
  auto parsed = json::parse_strict(*card.payload_json);
  if (!parsed) return std::unexpected(BackendError::decode(std::move(parsed.error())));
  return std::move(*parsed);
}

// Works on its own copy: a caller that passes its payload without moving it keeps it unchanged.
std::expected<json::Json, BackendError> with_key(json::Json payload, std::string_view key, json::Json value) {
  if (payload.is_null()) payload = json::Json::object();
  if (!payload.is_object()) return std::unexpected(BackendError::decode(std::string(k_not_an_object)));
  payload[std::string(key)] = std::move(value);
  return payload;
}

}  // namespace tallowmere::catchup
