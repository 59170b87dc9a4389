/*
 * Turns chat messages and sessions into JSON text and reads them back. Messages have two writers
 * that must agree in keys and order: chat_message_json builds a value, while append_chat_message
 * writes the text directly and uses the first only for invalid UTF-8. A new message field
 * therefore has to go into both writers, the reader and, if it holds text, all_valid_utf8.
 * Sessions are written through a JSON value. Reading goes from strict parsing to a record reader
 * whose faults are checked once at the end.
 */
#include "chat/records.h"
#include "util/json_optional.h"

#include <fmt/format.h>

#include <iterator>

#include "util/text.h"

namespace tallowmere::chat {
namespace {

// Appends `text` as a JSON string the way the JSON library writes valid
// UTF-8: the short escapes, "\u00xx" for the other control characters,
// every other byte as it is.
void append_json_string(std::string& out, std::string_view text) {
  // Runs of ordinary bytes are copied in one piece, and the loop stops only at a byte that needs
  // an escape. For a"b it appends a, then the escaped quote, and the append after the loop adds b.
  out.push_back('"');
  std::size_t plain = 0;  // start of the bytes not yet appended
  for (std::size_t i = 0; i < text.size(); ++i) {
    // Where char is signed, bytes from 0x80 up would be negative and fall below 0x20, so parts of
    // multi-byte characters would be taken for control characters without this cast.
    const auto c = static_cast<unsigned char>(text[i]);
    if (c >= 0x20 && c != '"' && c != '\\') continue;
    out.append(text.substr(plain, i - plain));
    // Moves past the escaped byte. Two escapes in a row make the next run empty, which appends
    // nothing.
    plain = i + 1;
    switch (c) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\b': out += "\\b"; break;
      case '\f': out += "\\f"; break;
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '\t': out += "\\t"; break;
      default: fmt::format_to(std::back_inserter(out), "\\u{:04x}", static_cast<unsigned>(c));
    }
  }
  // If the last byte was escaped, plain equals text.size(); substr accepts that position and gives
  // an empty view.
  out.append(text.substr(plain));
  out.push_back('"');
}

void append_optional(std::string& out, const std::optional<std::string>& value) {
  if (value) append_json_string(out, *value);
  else out += "null";
}

// Has to cover each text field the direct writer copies, since append_json_string passes bytes
// from 0x80 up through unchecked. Absent optionals count as valid because they are written as
// null.
bool all_valid_utf8(const ChatMessage& m) {
  const auto valid = [](const std::optional<std::string>& v) { return !v || is_valid_utf8(*v); };
  for (const auto& a : m.attachment_ids) {
    if (!is_valid_utf8(a)) return false;
  }
  return is_valid_utf8(m.id) && is_valid_utf8(m.session_id) && is_valid_utf8(m.role) && is_valid_utf8(m.body) &&
         is_valid_utf8(m.status) && is_valid_utf8(m.created_at) && valid(m.kind) && valid(m.payload_json) &&
         valid(m.source) && valid(m.cron_job_name) && valid(m.resolves_message_id);
}

}  // namespace

json::OrderedJson chat_message_json(const ChatMessage& m) {
  // The ordered type keeps keys in the order they are first assigned, so the order of these
  // statements is the order in the text.
  json::OrderedJson out = json::OrderedJson::object();
  out["id"] = m.id;
  out["sessionId"] = m.session_id;
  out["role"] = m.role;
  out["body"] = m.body;
  out["status"] = m.status;
  out["createdAt"] = m.created_at;
  // Set before the loop so that a message without attachments gets [] here; the reader refuses
  // null for this key.
  out["attachmentIds"] = json::OrderedJson::array();
  for (const auto& a : m.attachment_ids) out["attachmentIds"].push_back(a);
  out["kind"] = json::or_null(m.kind);
  out["payloadJson"] = json::or_null(m.payload_json);
  out["source"] = json::or_null(m.source);
  out["cronJobName"] = json::or_null(m.cron_job_name);
  out["resolvesMessageId"] = json::or_null(m.resolves_message_id);
  return out;
}

json::OrderedJson chat_session_json(const ChatSession& s) {
  json::OrderedJson out = json::OrderedJson::object();
  out["id"] = s.id;
  out["title"] = s.title;
  out["createdAt"] = s.created_at;
  out["updatedAt"] = s.updated_at;
  out["recipientName"] = json::or_null(s.recipient_name);
  out["recipientHandle"] = json::or_null(s.recipient_handle);
  out["channel"] = json::or_null(s.channel);
  out["status"] = json::or_null(s.status);
  return out;
}

namespace {

// An estimate for reserve, not a limit: body and payload are counted at their raw size and a flat
// 160 stands for the rest. A 40-byte body with a 100-byte payload gives 300. Escapes can make the
// text longer, in which case the string simply grows.
std::size_t serialized_size_hint(const ChatMessage& message) {
  return 160 + message.body.size() + (message.payload_json ? message.payload_json->size() : 0);
}

// Written directly: a sync compares every message of a thread with its
// file, and a long thread's reply is tens of thousands of them; building a
// JSON value first costs several times more.
void append_chat_message(std::string& out, const ChatMessage& message) {
  // Invalid UTF-8 is rare and left to the JSON library's replacement rules.
  if (!all_valid_utf8(message)) {
    // The whole message takes the slow path even if one field is at fault, so a single record is
    // not written by two sets of rules.
    out += json::dump(chat_message_json(message));
    return;
  }
  using Text = std::string ChatMessage::*;
  using Optional = std::optional<std::string> ChatMessage::*;
  // Each entry pairs the literal text before a value with the member that supplies it. The first
  // literal opens the object and the others begin with the separating comma, so an entry placed
  // ahead of id would break the JSON.
  static constexpr std::pair<std::string_view, Text> k_texts[] = {
      {"{\"id\":", &ChatMessage::id},         {",\"sessionId\":", &ChatMessage::session_id},
      {",\"role\":", &ChatMessage::role},     {",\"body\":", &ChatMessage::body},
      {",\"status\":", &ChatMessage::status}, {",\"createdAt\":", &ChatMessage::created_at},
  };
  static constexpr std::pair<std::string_view, Optional> k_optionals[] = {
      {",\"kind\":", &ChatMessage::kind},
      {",\"payloadJson\":", &ChatMessage::payload_json},
      {",\"source\":", &ChatMessage::source},
      {",\"cronJobName\":", &ChatMessage::cron_job_name},
      {",\"resolvesMessageId\":", &ChatMessage::resolves_message_id},
  };
  for (const auto& [key, field] : k_texts) {
    out += key;
    append_json_string(out, message.*field);
  }
  // Stands between the two tables because chat_message_json puts this key after createdAt and
  // before kind.
  out += ",\"attachmentIds\":[";
  for (std::size_t i = 0; i < message.attachment_ids.size(); ++i) {
    if (i > 0) out.push_back(',');
    append_json_string(out, message.attachment_ids[i]);
  }
  out.push_back(']');
  for (const auto& [key, field] : k_optionals) {
    out += key;
    append_optional(out, message.*field);
  }
  out.push_back('}');
}

}  // namespace

std::string serialize_chat_message(const ChatMessage& message) {
  std::string out;
  out.reserve(serialized_size_hint(message));
  append_chat_message(out, message);
  return out;
}

std::string serialize_chat_messages(std::span<const ChatMessage> messages) {
  // Two bytes for the brackets, and one more per message for its comma. Two messages without
  // payloads and with bodies of 10 and 20 bytes reserve 2 + 171 + 181 = 354.
  std::size_t size = 2;
  for (const auto& m : messages) size += serialized_size_hint(m) + 1;
  std::string out;
  out.reserve(size);
  out.push_back('[');
  for (std::size_t i = 0; i < messages.size(); ++i) {
    if (i > 0) out.push_back(',');
    append_chat_message(out, messages[i]);
  }
  out.push_back(']');
  return out;
}

std::string serialize_chat_session(const ChatSession& session) { return json::dump(chat_session_json(session)); }

std::expected<ChatMessage, std::string> chat_message_from_json(const json::Json& value) {
  // Tested first, since the reader and the find below look up keys in value.
  if (!value.is_object()) return std::unexpected(std::string("expected an object"));
  // The reads that follow do not return early. A fault is kept in the reader, and m may be half
  // filled until r.ok() has been checked.
  json::RecordReader r(value);
  ChatMessage m;
  m.id = r.required<std::string>("id");
  m.session_id = r.required<std::string>("sessionId");
  m.role = r.required<std::string>("role");
  m.body = r.required<std::string>("body");
  m.status = r.required<std::string>("status");
  m.created_at = r.required<std::string>("createdAt");
  // A null list is a fault of the writer, not "no attachments".
  if (auto it = value.find("attachmentIds"); it != value.end() && it->is_null()) {
    // Reported before the list itself is read, so that this text is the one recorded for a null.
    r.fail("invalid type: expected a sequence, found null at `attachmentIds`");
  }
  // A missing key gives an empty list.
  m.attachment_ids = r.or_default<std::vector<std::string>>("attachmentIds", {});
  m.kind = r.optional<std::string>("kind");
  m.payload_json = r.optional<std::string>("payloadJson");
  m.source = r.optional<std::string>("source");
  m.cron_job_name = r.optional<std::string>("cronJobName");
  m.resolves_message_id = r.optional<std::string>("resolvesMessageId");
  if (!r.ok()) return std::unexpected(r.error());
  return m;
}

std::expected<ChatSession, std::string> chat_session_from_json(const json::Json& value) {
  if (!value.is_object()) return std::unexpected(std::string("expected an object"));
  // Works as in chat_message_from_json: read the fields first, then test the reader once before s
  // is handed out.
  json::RecordReader r(value);
  ChatSession s;
  s.id = r.required<std::string>("id");
  s.title = r.required<std::string>("title");
  s.created_at = r.required<std::string>("createdAt");
  s.updated_at = r.required<std::string>("updatedAt");
  s.recipient_name = r.optional<std::string>("recipientName");
  s.recipient_handle = r.optional<std::string>("recipientHandle");
  s.channel = r.optional<std::string>("channel");
  s.status = r.optional<std::string>("status");
  if (!r.ok()) return std::unexpected(r.error());
  return s;
}

std::expected<ChatMessage, std::string> parse_chat_message(std::string_view text) {
  auto value = json::parse_strict(text);
  // Syntax errors and record faults share the plain string error type, so a caller can tell them
  // apart only by their text.
  if (!value) return std::unexpected(std::move(value.error()));
  return chat_message_from_json(*value);
}

std::expected<ChatSession, std::string> parse_chat_session(std::string_view text) {
  auto value = json::parse_strict(text);
  if (!value) return std::unexpected(std::move(value.error()));
  return chat_session_from_json(*value);
}

}  // namespace tallowmere::chat
