/*
 * Carries out the user's actions on a catch-up card. Sending, rewriting and editing fetch the card
 * anew and use its payload in two forms: the typed one decides what may be done, the generic one
 * gets the changed key and is saved. Sending builds the request, claims the card, posts unless a
 * delivery is already remembered, and marks the card last. Rewriting and editing refuse local
 * drafts, check that the payload can take a key and meet in one storing step. Dismissing only
 * deletes by id.
 */
#include "catchup/draft_commands.h"

#include <fmt/format.h>

#include "backend/call.h"
#include "backend/chat.h"
#include "catchup/card_payload.h"
#include "drafts/card_access.h"
#include "drafts/delivered.h"
#include "drafts/send_call.h"
#include "drafts/sending.h"
#include "util/json_record.h"
#include "util/log.h"
#include "util/text.h"

namespace tallowmere::catchup {
namespace {

using drafts::clean_optional_text;
using drafts::DraftSendRequest;

constexpr json::FieldSchema k_rewrite_fields[] = {{"draft", json::FieldType::String, json::Presence::Required}};
constexpr json::RecordSchema k_rewrite_wire{k_rewrite_fields, "Wire"};

// "Re: {subject}" unless the subject says so already; the sender stands in
// for a missing subject.
std::string reply_subject(const std::optional<std::string>& subject, const std::string& sender) {
  if (auto s = clean_optional_text(subject)) {
    // "RE: Budget" is returned as it is, "Budget" becomes "Re: Budget", and "Fwd: Budget" becomes
    // "Re: Fwd: Budget", since just the first three characters count.
    if (s->size() >= 3 && equals_ignoring_ascii_case(std::string_view(*s).substr(0, 3), "re:")) return *s;
    return fmt::format("Re: {}", *s);
  }
  return fmt::format("Re: {}", sender);
}

// The card and its payload, read before anything is sent or written.
struct ReadCard {
  chat::ChatMessage card;
  CatchupDraftPayload payload;
};
std::expected<ReadCard, BackendError> read_card(BackendClient& client, std::string_view message_id) {
  auto card = catchup_draft_card(client, message_id);
  if (!card) return std::unexpected(std::move(card.error()));
  auto payload = read_catchup_payload(*card);
  if (!payload) return std::unexpected(std::move(payload.error()));
  return ReadCard{std::move(*card), std::move(*payload)};
}

// Stores `text` as the draft: the payload's "draft" and the card's body.
std::expected<chat::ChatMessage, BackendError> store_draft_text(BackendClient& client, chat::ChatMessage card,
                                                                json::Json payload, const std::string& text) {
  // The key is set before the body changes, and both travel in one save, so a refused payload
  // leaves nothing written and the two copies of the text stay alike.
  auto changed = with_key(std::move(payload), "draft", text);
  if (!changed) return std::unexpected(std::move(changed.error()));
  card.body = text;
  return drafts::save_card_message(std::move(card), std::move(*changed), client);
}

// The payload as it will be written back, checked before the service is
// asked for anything: a payload that cannot take a key would waste the
// rewrite.
std::expected<json::Json, BackendError> writable_payload(const chat::ChatMessage& card) {
  auto payload = generic_payload(card);
  if (!payload) return std::unexpected(std::move(payload.error()));
  // The probe gets a copy and its null draft is thrown away; the payload returned still holds the
  // old draft. It catches a payload written as an array of field values, which the typed reader
  // takes but which has no keys to set.
  auto probe = with_key(*payload, "draft", nullptr);
  if (!probe) return std::unexpected(std::move(probe.error()));
  return std::move(*payload);
}

// The draft and the instruction are sent even when empty; the other fields are context and go only
// when they hold something.
json::Json rewrite_body(const CatchupDraftPayload& payload, std::string instruction) {
  json::Json body = json::Json::object();
  body["draft"] = payload.draft;
  body["instruction"] = std::move(instruction);
  // Only a value of length zero is left out: blanks are the user's text.
  if (!payload.inbound.empty()) body["inbound"] = payload.inbound;
  if (!payload.channel.empty()) body["channel"] = payload.channel;
  if (!payload.sender.empty()) body["sender"] = payload.sender;
  if (payload.inbound_meta && !payload.inbound_meta->empty()) body["inbound_meta"] = *payload.inbound_meta;
  if (payload.tone && !payload.tone->empty()) body["tone"] = *payload.tone;
  return body;
}

std::expected<std::string, BackendError> request_rewrite(BackendClient& client, const json::Json& body) {
  // The address is settled before the token is asked for, so a bad base address is reported as
  // such and not as a sign-in fault.
  auto url = backend::join_chat_url(client.config.chat_api_base, "chat/catchup/rewrite");
  if (!url) return std::unexpected(std::move(url.error()));
  auto token = backend::call_bearer_token(client, "id_token");
  if (!token) return std::unexpected(std::move(token.error()));
  // Asked once: the user waits on it, and pressing Rewrite again is theirs.
  auto reply = backend::send_attempts(client, 1, [&] {
    return backend::json_body(backend::bearer_auth(backend::http_request(backend::Method::Post, *url), *token), body);
  });
  if (!reply) return std::unexpected(std::move(reply.error()));
  auto wire = backend::decoded(json::read_record_text(reply->body, k_rewrite_wire));
  if (!wire) return std::unexpected(std::move(wire.error()));
  return (*wire)["draft"].get<std::string>();
}

}  // namespace

std::optional<DraftSendRequest> catchup_send_request(const CatchupDraftPayload& payload,
                                                     const CatchupReplyTarget& target) {
  DraftSendRequest request;
  request.target = json::Json::object();
  // Channel names are compared exactly, so "Email" yields no request. The address serves as both
  // "id" and "email"; without the Gmail ids a request still comes out, with those fields unset.
  if (payload.channel == "email") {
    auto address = clean_optional_text(target.email_to);
    if (!address) return std::nullopt;
    request.provider = "gmail";
    request.target["id"] = *address;
    request.target["email"] = *address;
    request.subject = reply_subject(target.subject, payload.sender);
    request.in_reply_to_message_id = clean_optional_text(target.gmail_message_id);
    request.thread_id = clean_optional_text(target.gmail_thread_id);
  } else if (payload.channel == "slack") {
    auto user = clean_optional_text(target.slack_user_id);
    auto channel = clean_optional_text(target.slack_channel_id);
    if (!user && !channel) return std::nullopt;
    request.provider = "slack";
    // The user wins over the channel as "id". With user "U1" and channel "C9" the target is id
    // "U1", channel_id "C9"; with the channel alone both are "C9"; with the user alone there is no
    // channel_id.
    request.target["id"] = user ? *user : *channel;
    if (channel) request.target["channel_id"] = *channel;
    request.thread_ts = clean_optional_text(target.slack_thread_ts);
  } else if (payload.channel == "linear") {
    auto issue = clean_optional_text(target.linear_issue_id);
    if (!issue) return std::nullopt;
    request.provider = "linear";
    request.target["id"] = *issue;
    request.parent_comment_id = clean_optional_text(target.linear_parent_comment_id);
  } else {
    return std::nullopt;
  }
  // Trimming is for the test alone: a sender of blanks adds no name, while " Ann " is passed on
  // with its blanks.
  if (!trim_white_space(payload.sender).empty()) request.target["name"] = payload.sender;
  request.account = clean_optional_text(target.account);
  return request;
}

std::expected<bool, std::string> send_catchup_draft(BackendClient& client, std::string_view message_id) {
  auto read = read_card(client, message_id);
  if (!read) return std::unexpected(backend::backend_error_to_string(read.error()));
  const auto& target = read->payload.reply_target;
  if (!target || !target->sendable) return false;
  auto request = catchup_send_request(read->payload, *target);
  if (!request) return false;

  // One send of a card at a time (a double click, a second window), and a
  // reply that already went out is not sent again: only its card is marked.
  drafts::InFlightClaim claim(read->card.id);
  // `claim` lives until the function returns, so it covers the marking of the card as well as the
  // send.
  if (!claim.held()) return std::unexpected(std::string(drafts::k_already_sending_text));
  if (!drafts::find_delivered_draft(*client.store, read->card.id)) {
    auto sent = drafts::post_send_draft(client, *request, read->payload.draft, std::nullopt);
    if (!sent) return std::unexpected(backend::backend_error_to_string(sent.error()));
    if (!sent->ok) return false;
    // Remembered before the card is marked: if the save below fails, the record stays, and the
    // next call finds it, skips the post and goes straight to the mark.
    drafts::remember_delivered_draft(*client.store, read->card.id, drafts::DeliveredDraft{sent->message_id});
  }

  // Either step can fail, the parse or the setting of the key, and both faults end up in
  // `payload`, so one branch handles them.
  auto payload = generic_payload(read->card);
  if (payload) payload = with_key(std::move(*payload), "user_state", "sent");
  if (!payload) {
    // The reply is out, but this card's payload cannot take the mark; it
    // stays as it is, and nothing is remembered that could never be written.
    log::warn("catchup", "send_catchup_draft: sent, card payload not markable",
              {{"error", backend::backend_error_to_string(payload.error())}});
    drafts::forget_delivered_draft(*client.store, read->card.id);
    return true;
  }
  auto saved = drafts::save_card_message(std::move(read->card), std::move(*payload), client);
  if (!saved) return std::unexpected(drafts::sent_but_not_recorded_text(saved.error()));
  // Dropped only after the save succeeded. The card was moved into that save, so its id comes from
  // the saved one.
  drafts::forget_delivered_draft(*client.store, saved->id);
  return true;
}

std::expected<chat::ChatMessage, BackendError> regenerate_catchup_draft(BackendClient& client,
                                                                        std::string_view message_id,
                                                                        const std::optional<std::string>& instruction) {
  auto read = read_card(client, message_id);
  if (!read) return std::unexpected(std::move(read.error()));
  if (read->payload.local) return std::unexpected(BackendError::decode("local_draft_not_syncable"));
  auto payload = writable_payload(read->card);
  if (!payload) return std::unexpected(std::move(payload.error()));
  auto given = instruction ? clean_optional_text(instruction) : std::nullopt;
  auto rewritten =
      request_rewrite(client, rewrite_body(read->payload, given ? *given : std::string(k_default_rewrite_instruction)));
  if (!rewritten) return std::unexpected(std::move(rewritten.error()));
  // The reply is trimmed before the test, so one of blanks and line breaks alone is refused and
  // the old draft stays on the card.
  const std::string text(trim_white_space(*rewritten));
  if (text.empty()) return std::unexpected(BackendError::decode("empty_rewrite"));
  return store_draft_text(client, std::move(read->card), std::move(*payload), text);
}

std::expected<chat::ChatMessage, BackendError> edit_catchup_draft(BackendClient& client, std::string_view message_id,
                                                                  std::string_view body) {
  const std::string text(trim_white_space(body));
  if (text.empty()) return std::unexpected(BackendError::decode("empty_draft"));
  auto read = read_card(client, message_id);
  if (!read) return std::unexpected(std::move(read.error()));
  if (read->payload.local) return std::unexpected(BackendError::decode("local_draft_not_syncable"));
  // The same gate as for a rewrite, so both commands refuse such a card with the same error; the
  // payload it returns is the one saved.
  auto payload = writable_payload(read->card);
  if (!payload) return std::unexpected(std::move(payload.error()));
  return store_draft_text(client, std::move(read->card), std::move(*payload), text);
}

// The card is not read first, so a missing or unreadable payload does not stand in the way.
std::expected<void, BackendError> dismiss_catchup_draft(BackendClient& client, std::string_view message_id) {
  return backend::delete_remote_message(client, k_catchup_thread, message_id);
}

}  // namespace tallowmere::catchup
