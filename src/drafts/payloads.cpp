/*
 * Turns a card's payload text into typed structs and those into send requests. Reading runs in two
 * stages: read_payload parses the text and checks it against a schema, then the public readers
 * copy the fields out with text_of and optional_text_of, relying on the checked shape. The build
 * functions take the structs, trim what they use and refuse a draft without a recipient. There is
 * no shared state; failures travel back as text, from the readers with a line and column, from the
 * builders as fixed texts meant for the user.
 */
#include "drafts/payloads.h"

#include <array>
#include <unordered_set>

#include <fmt/format.h>

#include "util/json_record.h"
#include "util/text.h"

namespace tallowmere::drafts {
namespace {

using json::FieldSchema;
using json::FieldType;
using json::Json;
using json::OrderedJson;
using json::Presence;
using json::RecordSchema;

// The order of the entries is part of the format, because a payload may also be an array of
// values: ["slack", "Ann", null, "Hi"] fills channel, recipient, recipientHandle and body.
// Inserting a field in the middle would shift the values after it.
constexpr std::array k_draft_fields{
    FieldSchema{"channel", FieldType::String, Presence::Required},
    FieldSchema{"recipient", FieldType::String, Presence::Required},
    FieldSchema{"recipientHandle", FieldType::String, Presence::Optional},
    FieldSchema{"body", FieldType::String, Presence::Required},
};
constexpr RecordSchema k_draft_schema{k_draft_fields};

constexpr std::array k_recipient_fields{
    FieldSchema{"address", FieldType::String, Presence::Defaulted},
    FieldSchema{"displayName", FieldType::String, Presence::Defaulted},
};
constexpr RecordSchema k_recipient_schema{k_recipient_fields};

// The presence of a field has to match how read_email_proposal reads it: defaulted texts go
// through text_of, optional ones through optional_text_of. "cc" defaults to a list, so its loop
// needs no null test, while "to" is tested.
constexpr std::array k_email_fields{
    FieldSchema{"to", FieldType::Record, Presence::Optional, &k_recipient_schema},
    FieldSchema{"cc", FieldType::RecordList, Presence::Defaulted, &k_recipient_schema},
    FieldSchema{"subject", FieldType::String, Presence::Defaulted},
    FieldSchema{"body", FieldType::String, Presence::Defaulted},
    FieldSchema{"threadId", FieldType::String, Presence::Optional},
    FieldSchema{"inReplyToMessageId", FieldType::String, Presence::Optional},
    FieldSchema{"bookingToken", FieldType::String, Presence::Optional},
    FieldSchema{"fromAccountKey", FieldType::String, Presence::Optional},
    FieldSchema{"fromAccountEmail", FieldType::String, Presence::Optional},
};
constexpr RecordSchema k_email_schema{k_email_fields};

constexpr std::array k_slack_fields{
    FieldSchema{"target", FieldType::String, Presence::Defaulted},
    FieldSchema{"displayName", FieldType::String, Presence::Defaulted},
    FieldSchema{"body", FieldType::String, Presence::Defaulted},
    FieldSchema{"threadTs", FieldType::String, Presence::Optional},
    FieldSchema{"account", FieldType::String, Presence::Optional},
};
constexpr RecordSchema k_slack_schema{k_slack_fields};

// The record reader names a value that is no record "a record"; a payload
// fault names the structure it expected, so that the user's error says
// which draft could not be read. Only an e-mail payload nests records (its
// recipients).
std::expected<OrderedJson, std::string> read_payload(std::string_view text, const RecordSchema& schema,
                                                     std::string_view struct_name) {
  auto parsed = json::parse_strict(text);
  if (!parsed) {
    std::string message = std::move(parsed.error());
    constexpr std::string_view k_duplicate = "duplicate key ";
    // The parser speaks of keys and the record reader of fields; swapping the prefix gives both
    // one wording and keeps the rest of the message, which names the key.
    if (message.starts_with(k_duplicate)) message = "duplicate field " + message.substr(k_duplicate.size());
    const auto at = json::locate(text, std::nullopt);
    return std::unexpected(fmt::format("{} at line {} column {}", message, at.line, at.column));
  }
  auto record = json::read_record(*parsed, schema);
  if (!record) {
    std::string message = std::move(record.error().message);
    constexpr std::string_view k_record = "expected a record";
    if (auto pos = message.find(k_record); pos != std::string::npos) {
      // An empty pointer means the payload as a whole had the wrong type; otherwise the fault lies
      // at a nested record, which can only be a recipient. Another nested record type added to a
      // schema would be reported under the recipient's name here.
      const std::string_view name = record.error().pointer.empty() ? struct_name : "EmailRecipientWire";
      message.replace(pos, k_record.size(), fmt::format("expected struct {}", name));
    }
    const auto at = json::locate(text, std::string_view(record.error().pointer));
    return std::unexpected(fmt::format("{} at line {} column {}", message, at.line, at.column));
  }
  return std::move(*record);
}

std::string text_of(const OrderedJson& record, std::string_view key) {
  // at() throws for a missing key, so each key asked for has to be a field of the schema the
  // record was read with.
  const auto& value = record.at(std::string(key));
  return value.is_string() ? value.get<std::string>() : std::string();
}

std::optional<std::string> optional_text_of(const OrderedJson& record, std::string_view key) {
  const auto& value = record.at(std::string(key));
  // Null becomes none, but an empty text stays a value; clean_optional_text drops it when a
  // request is built.
  if (!value.is_string()) return std::nullopt;
  return value.get<std::string>();
}

EmailRecipientWire recipient_of(const OrderedJson& record) {
  return EmailRecipientWire{text_of(record, "address"), text_of(record, "displayName")};
}

std::string trimmed(std::string_view text) { return std::string(trim_white_space(text)); }

}  // namespace

std::expected<DraftPayload, std::string> read_draft_payload(std::string_view text) {
  auto record = read_payload(text, k_draft_schema, "DraftPayload");
  if (!record) return std::unexpected(std::move(record.error()));
  return DraftPayload{text_of(*record, "channel"), text_of(*record, "recipient"),
                      optional_text_of(*record, "recipientHandle"), text_of(*record, "body")};
}

std::expected<EmailProposalPayload, std::string> read_email_proposal(std::string_view text) {
  auto record = read_payload(text, k_email_schema, "EmailProposalPayload");
  if (!record) return std::unexpected(std::move(record.error()));
  EmailProposalPayload out;
  if (const auto& to = record->at("to"); to.is_object()) out.to = recipient_of(to);
  for (const auto& entry : record->at("cc")) out.cc.push_back(recipient_of(entry));
  out.subject = text_of(*record, "subject");
  out.body = text_of(*record, "body");
  out.thread_id = optional_text_of(*record, "threadId");
  out.in_reply_to_message_id = optional_text_of(*record, "inReplyToMessageId");
  out.booking_token = optional_text_of(*record, "bookingToken");
  out.from_account_key = optional_text_of(*record, "fromAccountKey");
  out.from_account_email = optional_text_of(*record, "fromAccountEmail");
  return out;
}

std::expected<SlackProposalPayload, std::string> read_slack_proposal(std::string_view text) {
  auto record = read_payload(text, k_slack_schema, "SlackProposalPayload");
  if (!record) return std::unexpected(std::move(record.error()));
  return SlackProposalPayload{text_of(*record, "target"), text_of(*record, "displayName"), text_of(*record, "body"),
                              optional_text_of(*record, "threadTs"), optional_text_of(*record, "account")};
}

std::optional<std::string> clean_optional_text(const std::optional<std::string>& text) {
  if (!text) return std::nullopt;
  std::string_view t = trim_white_space(*text);
  if (t.empty()) return std::nullopt;
  return std::string(t);
}

std::expected<DraftSendRequest, std::string> build_email_send_request(const EmailProposalPayload& payload) {
  const std::string address = payload.to ? trimmed(payload.to->address) : std::string();
  // A missing "to" and a blank address end in the same refusal. Past this check payload.to is
  // known to be set, which the display name below relies on.
  if (address.empty()) return std::unexpected(std::string(k_email_no_recipient_text));

  DraftSendRequest request;
  request.provider = "gmail";
  request.target["id"] = address;
  request.target["email"] = address;
  // A name that repeats the address is left out. The comparison is exact after trimming, so a name
  // that differs only in letter case is still sent.
  if (std::string name = trimmed(payload.to->display_name); !name.empty() && name != address) {
    request.target["name"] = std::move(name);
  }

  // The service would send a copy to each address it is given, so an
  // address that is already a recipient is dropped whatever its letter case.
  std::unordered_set<std::string> seen{to_lower_full(address)};
  for (const auto& entry : payload.cc) {
    std::string cc = trimmed(entry.address);
    if (cc.empty() || cc.find('@') == std::string::npos) continue;
    // insert tests and records in one step. Of copies that differ only in letter case the first is
    // kept in its own spelling, since just the key in the set is lowered.
    if (!seen.insert(to_lower_full(cc)).second) continue;
    request.cc.push_back(std::move(cc));
  }

  request.subject = clean_optional_text(payload.subject);
  request.in_reply_to_message_id = clean_optional_text(payload.in_reply_to_message_id);
  request.thread_id = clean_optional_text(payload.thread_id);
  request.account = clean_optional_text(payload.from_account_key);
  // The e-mail address is the fallback also when the key is present but blank: a key of two spaces
  // is cleaned to none, and from_account_email is used.
  if (!request.account) request.account = clean_optional_text(payload.from_account_email);
  return request;
}

std::expected<DraftSendRequest, std::string> build_slack_send_request(const SlackProposalPayload& payload) {
  const std::string target = trimmed(payload.target);
  if (target.empty()) return std::unexpected(std::string(k_slack_no_recipient_text));

  DraftSendRequest request;
  request.provider = "slack";
  request.target["id"] = target;
  if (std::string name = trimmed(payload.display_name); !name.empty() && name != target) {
    // When a recipient belongs to another workspace, check_slack_workspace searches by this name,
    // and asks the contact book for one if it is absent.
    request.target["name"] = std::move(name);
  }
  request.thread_ts = clean_optional_text(payload.thread_ts);
  request.account = clean_optional_text(payload.account);
  return request;
}

}  // namespace tallowmere::drafts
