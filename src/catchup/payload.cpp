/*
 * Turns a card's payload text into the typed draft in two steps: the record schemas check the text
 * and fill in defaults, then the values are copied into the structs without further checks.
 * Finding a card and reading its payload are separate calls, so a card can be found and still fail
 * to read. The reader's faults are plain strings until the card-level read wraps them as Decode
 * errors.
 */
#include "catchup/payload.h"

#include "backend/chat.h"
#include "util/json_record.h"

namespace tallowmere::catchup {
namespace {

using json::FieldSchema;
using json::FieldType;
using json::Presence;
using json::RecordSchema;

constexpr auto Text = FieldType::String;
constexpr auto Optional = Presence::Optional;

// An array payload is read by position, so the order of these rows is part of the format: moving
// one gives such texts another meaning.
constexpr FieldSchema k_target_fields[] = {
    {"sendable", FieldType::Bool, Presence::Defaulted},
    {"account", Text, Optional},
    {"email_to", Text, Optional},
    {"gmail_thread_id", Text, Optional},
    {"gmail_message_id", Text, Optional},
    {"subject", Text, Optional},
    {"slack_channel_id", Text, Optional},
    {"slack_thread_ts", Text, Optional},
    {"slack_user_id", Text, Optional},
    {"imessage_handle", Text, Optional},
    {"linear_issue_id", Text, Optional},
    {"linear_parent_comment_id", Text, Optional},
};
constexpr RecordSchema k_target{k_target_fields, "CatchupReplyTarget"};

// An object with only "channel" and "draft" is enough: "user_state" then reads as "pending" and
// the reply target stays unset.
constexpr FieldSchema k_payload_fields[] = {
    {"channel", Text, Presence::Required},
    {"sender", Text, Presence::Defaulted},
    {"handle", Text, Presence::Defaulted},
    {"inbound", Text, Presence::Defaulted},
    {"inbound_meta", Text, Optional},
    {"draft", Text, Presence::Required},
    {"tone", Text, Optional},
    {"reply_target", FieldType::Record, Optional, &k_target},
    {"user_state", Text, Presence::Defaulted, nullptr, {}, {}, "pending"},
    {"local", FieldType::Bool, Presence::Defaulted},
};
constexpr RecordSchema k_payload{k_payload_fields, "CatchupDraftPayload"};

// The record reader has checked every type; these only move the values.
std::optional<std::string> text_or_none(const json::OrderedJson& value) {
  return value.is_string() ? std::optional<std::string>(value.get<std::string>()) : std::nullopt;
}

// The values fill the struct by position. Nearly all are optional strings, so two swapped here or
// in the struct would still compile and send a reply to the wrong place.
CatchupReplyTarget target_of(const json::OrderedJson& r) {
  return CatchupReplyTarget{
      r["sendable"].get<bool>(),           text_or_none(r["account"]),          text_or_none(r["email_to"]),
      text_or_none(r["gmail_thread_id"]),  text_or_none(r["gmail_message_id"]), text_or_none(r["subject"]),
      text_or_none(r["slack_channel_id"]), text_or_none(r["slack_thread_ts"]),  text_or_none(r["slack_user_id"]),
      text_or_none(r["imessage_handle"]),  text_or_none(r["linear_issue_id"]),  text_or_none(r["linear_parent_comment_id"]),
  };
}

}  // namespace

std::expected<CatchupDraftPayload, std::string> parse_catchup_payload(std::string_view text) {
  auto read = json::read_record_text(text, k_payload);
  if (!read) return std::unexpected(std::move(read.error()));
  // The lookups below count on the reader to put each schema field into the record, null for an
  // absent optional one, so a key used here must be listed in the schema.
  const json::OrderedJson& r = *read;
  CatchupDraftPayload payload;
  payload.channel = r["channel"].get<std::string>();
  payload.sender = r["sender"].get<std::string>();
  payload.handle = r["handle"].get<std::string>();
  payload.inbound = r["inbound"].get<std::string>();
  payload.inbound_meta = text_or_none(r["inbound_meta"]);
  payload.draft = r["draft"].get<std::string>();
  payload.tone = text_or_none(r["tone"]);
  if (!r["reply_target"].is_null()) payload.reply_target = target_of(r["reply_target"]);
  payload.user_state = r["user_state"].get<std::string>();
  payload.local = r["local"].get<bool>();
  return payload;
}

std::expected<CatchupDraftPayload, BackendError> read_catchup_payload(const chat::ChatMessage& card) {
  // An empty text counts as missing, like an absent one; a text of blanks goes on to the parser
  // and comes back as its fault.
  if (!card.payload_json || card.payload_json->empty()) return std::unexpected(BackendError::decode("missing_payload"));
  auto payload = parse_catchup_payload(*card.payload_json);
  if (!payload) return std::unexpected(BackendError::decode(std::move(payload.error())));
  return std::move(*payload);
}

std::expected<chat::ChatMessage, BackendError> catchup_draft_card(BackendClient& client, std::string_view message_id) {
  // The whole thread every time: a card changes on the service (rewrites,
  // sends from another device) and a stale copy would be sent as it was.
  auto messages = backend::sync_session_messages(client, k_catchup_thread);
  if (!messages) return std::unexpected(std::move(messages.error()));
  for (auto& message : *messages) {
    // The first match is moved out of the list, which is dropped on return.
    if (message.id == message_id) return std::move(message);
  }
  return std::unexpected(BackendError::decode("message_not_found"));
}

}  // namespace tallowmere::catchup
