// The two records the chat and the card code share, and their one JSON form
// (cache files, command replies and events all carry the same text).
#pragma once

#include <expected>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "util/json.h"

namespace tallowmere::chat {

// One chat message; a card is a message whose kind names the card type and
// whose payloadJson carries the card.
struct ChatMessage {
  std::string id;
  std::string session_id;
  std::string role;
  std::string body;
  std::string status;
  std::string created_at;
  std::vector<std::string> attachment_ids;
  std::optional<std::string> kind;
  std::optional<std::string> payload_json;
  std::optional<std::string> source;
  std::optional<std::string> cron_job_name;
  std::optional<std::string> resolves_message_id;

  bool operator==(const ChatMessage&) const = default;
};

// One thread.
struct ChatSession {
  std::string id;
  std::string title;
  std::string created_at;
  std::string updated_at;
  std::optional<std::string> recipient_name;
  std::optional<std::string> recipient_handle;
  std::optional<std::string> channel;
  std::optional<std::string> status;

  bool operator==(const ChatSession&) const = default;
};

// The JSON form: every key, in declaration order, absent optionals as null.
json::OrderedJson chat_message_json(const ChatMessage& message);
json::OrderedJson chat_session_json(const ChatSession& session);
std::string serialize_chat_message(const ChatMessage& message);
// A JSON array of chat_message_json texts, written without building the values.
std::string serialize_chat_messages(std::span<const ChatMessage> messages);
std::string serialize_chat_session(const ChatSession& session);

// Reads one record strictly: one object, no duplicate keys, required texts
// present, attachmentIds an array of texts when given (null fails), unknown
// keys ignored. The error names the first fault.
std::expected<ChatMessage, std::string> parse_chat_message(std::string_view text);
std::expected<ChatSession, std::string> parse_chat_session(std::string_view text);
// The same rules on a value that is already parsed.
std::expected<ChatMessage, std::string> chat_message_from_json(const json::Json& value);
std::expected<ChatSession, std::string> chat_session_from_json(const json::Json& value);

}  // namespace tallowmere::chat
