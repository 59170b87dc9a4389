// The process-wide message index: message id -> the few facts the card code
// needs without reading files. Filled by sync, sending and card rows; never
// pruned, never saved.
#pragma once

#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "chat/records.h"

namespace tallowmere::chat {

struct IndexedMessage {
  std::string session_id;
  std::string role;
  std::string created_at;
  std::optional<std::string> kind;
  std::optional<std::string> payload_json;

  bool operator==(const IndexedMessage&) const = default;
};

// Records every message in list order; a later entry for an id replaces
// the earlier one whole.
void index_chat_messages(std::span<const ChatMessage> messages);
std::optional<IndexedMessage> lookup_indexed_message(std::string_view id);

}  // namespace tallowmere::chat
