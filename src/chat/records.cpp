#include "chat/records.h"

namespace tallowmere::chat {
namespace {

json::OrderedJson opt(const std::optional<std::string>& value) {
  return value ? json::OrderedJson(*value) : json::OrderedJson(nullptr);
}

}  // namespace

json::OrderedJson chat_message_json(const ChatMessage& m) {
  json::OrderedJson out = json::OrderedJson::object();
  out["id"] = m.id;
  out["sessionId"] = m.session_id;
  out["role"] = m.role;
  out["body"] = m.body;
  out["status"] = m.status;
  out["createdAt"] = m.created_at;
  out["attachmentIds"] = json::OrderedJson::array();
  for (const auto& a : m.attachment_ids) out["attachmentIds"].push_back(a);
  out["kind"] = opt(m.kind);
  out["payloadJson"] = opt(m.payload_json);
  out["source"] = opt(m.source);
  out["cronJobName"] = opt(m.cron_job_name);
  out["resolvesMessageId"] = opt(m.resolves_message_id);
  return out;
}

json::OrderedJson chat_session_json(const ChatSession& s) {
  json::OrderedJson out = json::OrderedJson::object();
  out["id"] = s.id;
  out["title"] = s.title;
  out["createdAt"] = s.created_at;
  out["updatedAt"] = s.updated_at;
  out["recipientName"] = opt(s.recipient_name);
  out["recipientHandle"] = opt(s.recipient_handle);
  out["channel"] = opt(s.channel);
  out["status"] = opt(s.status);
  return out;
}

std::string serialize_chat_message(const ChatMessage& message) { return json::dump(chat_message_json(message)); }
std::string serialize_chat_session(const ChatSession& session) { return json::dump(chat_session_json(session)); }

std::expected<ChatMessage, std::string> chat_message_from_json(const json::Json& value) {
  if (!value.is_object()) return std::unexpected(std::string("expected an object"));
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
    r.fail("invalid type: expected a sequence, found null at `attachmentIds`");
  }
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
  if (!value) return std::unexpected(std::move(value.error()));
  return chat_message_from_json(*value);
}

std::expected<ChatSession, std::string> parse_chat_session(std::string_view text) {
  auto value = json::parse_strict(text);
  if (!value) return std::unexpected(std::move(value.error()));
  return chat_session_from_json(*value);
}

}  // namespace tallowmere::chat
