/*
 * Sends one draft card and records what came of it. send_draft claims the message id, loads the
 * card and hands it by kind to the e-mail, Slack or plain path. Each path reads the payload and
 * looks for a delivered record; only without one does it build a request and post it through
 * deliver. The record is written right after an accepted post and dropped once the card is saved,
 * so a Send after a failed save finishes the card instead of posting again. Proposals store
 * refusals in the card, plain drafts do not.
 */
#include "drafts/sending.h"

#include <mutex>
#include <set>

#include <fmt/format.h>

#include "drafts/card_access.h"
#include "drafts/delivered.h"
#include "drafts/payloads.h"
#include "util/log.h"
#include "util/text.h"

namespace tallowmere::drafts {
namespace {

using json::Json;

constexpr std::string_view k_target = "drafts";
constexpr std::string_view k_email_kind = "emailProposal";
constexpr std::string_view k_slack_kind = "slackProposal";

// Cards whose send is under way in this process. A second Send of the same
// card (a double click, a second window) would deliver the message twice.
std::mutex g_in_flight_mutex;
// Guarded by g_in_flight_mutex. An id is in the set exactly while an InFlightClaim whose held() is
// true lives.
std::set<std::string, std::less<>> g_in_flight;

// Gives payload problems found here the same wording as decode errors from the backend layer,
// since the caller gets only a string.
std::string decode_text(std::string message) {
  return backend::backend_error_to_string(BackendError::decode(std::move(message)));
}

// A refusal decided here, before anything is posted, in the same shape as an answer from the
// service, so the code after the send step treats both alike.
DraftSendOutcome refused(std::string_view text) {
  DraftSendOutcome outcome;
  outcome.error_text = std::string(text);
  return outcome;
}

// Stands in for the service's answer when an earlier Send already delivered the card. Only the
// message id was remembered, so delivered_to is not filled in; the Slack recorder is not called
// for such a repeat.
DraftSendOutcome delivered_outcome(const DeliveredDraft& delivered) {
  DraftSendOutcome outcome;
  outcome.ok = true;
  outcome.message_id = delivered.sent_message_id;
  return outcome;
}

// An error text on an accepted outcome is dropped, so a confirmation means failure. A refusal
// without a text gives applied false and no confirmation.
SendDraftReply reply_of(const DraftSendOutcome& outcome) {
  return SendDraftReply{outcome.ok, outcome.ok ? std::nullopt : outcome.error_text};
}

// The payload as the JSON value the proposal paths change and write back.
// Only an object can take the outcome's keys; a payload stored in the array
// form is refused before anything is sent.
std::expected<Json, std::string> payload_object(const std::string& text) {
  auto parsed = json::parse_strict(text);
  if (!parsed) return std::unexpected(decode_text(std::move(parsed.error())));
  if (!parsed->is_object()) return std::unexpected(decode_text("payload_not_object"));
  return std::move(*parsed);
}

// The proposal paths' last step: the outcome into the card. A write that
// fails after the message went out leaves the card remembered as
// delivered, and the rejection says the message was sent.
std::expected<SendDraftReply, std::string> finish_proposal(BackendClient& client, chat::ChatMessage card,
                                                           const DraftSendOutcome& outcome, Json payload,
                                                           bool record_sent_id) {
  // Copied first because the card is moved into write_send_status, and the id is needed afterwards
  // to drop the delivered record.
  const std::string id = card.id;
  auto written = write_send_status(std::move(card), outcome, std::move(payload), client, record_sent_id);
  if (!written) {
    if (outcome.ok) return std::unexpected(sent_but_not_recorded_text(written.error()));
    return std::unexpected(backend::backend_error_to_string(written.error()));
  }
  // Reached only once the card is saved. Dropping the record earlier would let a failed save be
  // followed by a second delivery.
  if (outcome.ok) forget_delivered_draft(*client.store, id);
  return reply_of(outcome);
}

// Sends once; an accepted send is remembered as delivered before anything
// else happens, so that a card write that fails later cannot lead to a
// second delivery.
std::expected<DraftSendOutcome, std::string> deliver(BackendClient& client, const chat::ChatMessage& card,
                                                     const DraftSendRequest& request, std::string_view text,
                                                     const std::optional<std::string>& booking_chips_html,
                                                     const SendDraftOptions& options) {
  // A refusal by the service is a value with ok false, not an error. The error return ends the
  // send without an outcome, and the callers then leave the card unwritten.
  auto sent = post_send_draft(client, request, text, booking_chips_html, options.reply_timeout);
  if (!sent) return std::unexpected(backend::backend_error_to_string(sent.error()));
  if (sent->ok) remember_delivered_draft(*client.store, card.id, DeliveredDraft{sent->message_id});
  return std::move(*sent);
}

std::expected<SendDraftReply, std::string> send_email_proposal(BackendClient& client, chat::ChatMessage card,
                                                               const SendDraftArgs& args,
                                                               const SendDraftOptions& options) {
  // The payload is read twice: once into the typed draft that is sent, once as raw JSON so that
  // keys the draft type does not know survive the write back. Both reads come before the post, so
  // an unusable payload stops the send while nothing has gone out.
  auto draft = read_email_proposal(*card.payload_json);
  if (!draft) return std::unexpected(decode_text(std::move(draft.error())));
  auto payload = payload_object(*card.payload_json);
  if (!payload) return std::unexpected(std::move(payload.error()));

  // A snapshot that does not parse is skipped and the send goes on. A good one is saved with the
  // card even when the send is refused or was delivered earlier, but not when deliver returns an
  // error.
  if (args.booking_view_snapshot_json) {
    if (auto snapshot = json::parse_strict(*args.booking_view_snapshot_json)) {
      (*payload)["bookingViewSnapshot"] = std::move(*snapshot);
    }
  }

  DraftSendOutcome outcome;
  // With a record present, the body and recipient are not checked again: the message is already
  // out, and only the card has to catch up.
  if (auto delivered = find_delivered_draft(*client.store, card.id)) {
    outcome = delivered_outcome(*delivered);
  } else {
    const std::string text(trim_white_space(draft->body));
    auto request = build_email_send_request(*draft);
    // The request's error is tested before the empty body, so when both apply the card shows the
    // request's error.
    if (!request) {
      outcome = refused(request.error());
    } else if (text.empty()) {
      outcome = refused(k_email_empty_text);
    } else {
      auto sent = deliver(client, card, *request, text, args.booking_chips_html, options);
      if (!sent) return std::unexpected(std::move(sent.error()));
      outcome = std::move(*sent);
    }
  }
  // Refusals come through here too, so the card shows "failed" with its reason. Only the e-mail
  // path stores the sent message id in the payload.
  return finish_proposal(client, std::move(card), outcome, std::move(*payload), /*record_sent_id=*/true);
}

std::expected<SendDraftReply, std::string> send_slack_proposal(BackendClient& client, chat::ChatMessage card,
                                                               const SendDraftOptions& options) {
  auto draft = read_slack_proposal(*card.payload_json);
  if (!draft) return std::unexpected(decode_text(std::move(draft.error())));
  auto payload = payload_object(*card.payload_json);
  if (!payload) return std::unexpected(std::move(payload.error()));

  DraftSendOutcome outcome;
  if (auto delivered = find_delivered_draft(*client.store, card.id)) {
    outcome = delivered_outcome(*delivered);
  } else {
    // The rewrite needs the target as well as the body, and the emptiness test below looks at its
    // result, not at the body as stored.
    const std::string text = rewrite_slack_draft_text(trim_white_space(draft->body), draft->target);
    auto request = build_slack_send_request(*draft);
    if (!request) {
      outcome = refused(request.error());
    } else if (text.empty()) {
      // The empty text is refused before the workspace check, so that check runs only for a draft
      // that has something to send.
      outcome = refused(k_slack_empty_text);
    } else if (auto checked = check_slack_workspace(std::move(*request)); !checked) {
      outcome = refused(checked.error());
    } else {
      // The request was moved into check_slack_workspace, so from here on only the checked one may
      // be used.
      auto sent = deliver(client, card, *checked, text, std::nullopt, options);
      if (!sent) return std::unexpected(std::move(sent.error()));
      outcome = std::move(*sent);
      // Runs only right after a real delivery and before the card is saved. A failed save
      // therefore does not cost the mirror its entry, and the repeat Send, which takes the
      // delivered branch, does not add a second one. Without both a conversation and a message id
      // there is nothing to register.
      if (outcome.ok && outcome.message_id && outcome.delivered_to && options.record_slack_send) {
        options.record_slack_send(client, card.session_id, *outcome.delivered_to, *outcome.message_id,
                                  slack_team_of(checked->account));
      }
    }
  }
  return finish_proposal(client, std::move(card), outcome, std::move(*payload), /*record_sent_id=*/false);
}

// A Slack handle written as an address ("name@example.com") is no Slack id.
bool looks_like_email_address(std::string_view text) {
  if (text.find('@', 1) == std::string_view::npos) return false;
  const std::string_view domain = text.substr(text.find('@') + 1);
  return domain.find('.') != std::string_view::npos && domain.find(' ') == std::string_view::npos;
}

// Matches exact lower-case names only; "Slack" or "sms" gives none, which the caller turns into a
// refusal. The views point at literals and stay valid.
std::optional<std::string_view> provider_of_channel(std::string_view channel) {
  if (channel == "slack") return "slack";
  if (channel == "email") return "gmail";
  if (channel == "teams" || channel == "outlook") return "microsoft";
  return std::nullopt;
}

std::expected<SendDraftReply, std::string> send_plain_draft(BackendClient& client, chat::ChatMessage card,
                                                            const SendDraftOptions& options) {
  auto draft = read_draft_payload(*card.payload_json);
  if (!draft) return std::unexpected(decode_text(std::move(draft.error())));

  // Looked up before the channel and recipient are judged, so a delivered card can still get its
  // status even if those checks would now refuse it.
  const auto delivered = find_delivered_draft(*client.store, card.id);
  // Built up front because two refusals share it: an unknown channel and a draft with no usable
  // recipient. Channel "sms" gives "sms sending isn't supported yet".
  const std::string unsupported = fmt::format("{} sending isn't supported yet", draft->channel);
  const auto provider = provider_of_channel(draft->channel);
  DraftSendOutcome outcome;
  if (delivered) {
    outcome = delivered_outcome(*delivered);
  } else if (!provider) {
    return reply_of(refused(unsupported));
  } else {
    // The handle wins over the recipient. For Slack, a handle shaped like an e-mail address is
    // dropped and the recipient takes its place; other providers keep it.
    std::optional<std::string> handle = clean_optional_text(draft->recipient_handle);
    if (*provider == "slack" && handle && looks_like_email_address(*handle)) handle.reset();
    std::optional<std::string> id = handle ? handle : clean_optional_text(draft->recipient);
    if (!id) return reply_of(refused(unsupported));

    DraftSendRequest request;
    request.provider = std::string(*provider);
    request.target["id"] = *id;
    if (*provider != "slack") request.target["email"] = *id;
    if (!trim_white_space(draft->recipient).empty()) request.target["name"] = draft->recipient;
    // The body goes out exactly as the assistant wrote it.
    auto sent = deliver(client, card, request, draft->body, std::nullopt, options);
    if (!sent) return std::unexpected(std::move(sent.error()));
    outcome = std::move(*sent);
  }
  // A refused send writes nothing into a plain draft.
  if (!outcome.ok) return reply_of(outcome);

  // A copy, because the original's payload, id and session id are still needed after the save has
  // consumed this one.
  chat::ChatMessage sent_card = card;
  sent_card.status = "sent";
  // Only the message status changes. The payload is written back without outcome keys, so unlike
  // the proposal paths this one does not need it to be an object.
  auto payload = json::parse_strict(card.payload_json.value_or(""));
  Json unchanged = payload ? std::move(*payload) : Json::object();
  if (auto saved = save_card_message(std::move(sent_card), std::move(unchanged), client); !saved) {
    // The message went out; only the card's status lags. The delivered
    // record stays, so a second Send writes the status instead of sending.
    log::warn(k_target, "send_delegation_draft: sent-status write-through failed (send itself succeeded)",
              {{"error", backend::backend_error_to_string(saved.error())}});
  } else {
    forget_delivered_draft(*client.store, card.id);
  }
  // Independent of the save above: a status that could not be written does not stop the
  // registration. A repeat Send skips it because the first one already did it. No workspace is
  // known on this path.
  if (!delivered && *provider == "slack" && outcome.message_id && outcome.delivered_to && options.record_slack_send) {
    options.record_slack_send(client, card.session_id, *outcome.delivered_to, *outcome.message_id, std::nullopt);
  }
  return reply_of(outcome);
}

}  // namespace

// Testing and inserting are one step under the lock, so of two simultaneous claims exactly one
// gets true from emplace.
InFlightClaim::InFlightClaim(std::string_view message_id) {
  std::lock_guard lock(g_in_flight_mutex);
  held_ = g_in_flight.emplace(message_id).second;
  if (held_) id_ = message_id;
}

// Only the claim that inserted the id removes it. Otherwise a rejected second claim, going out of
// scope first, would release the send still under way.
InFlightClaim::~InFlightClaim() {
  if (!held_) return;
  std::lock_guard lock(g_in_flight_mutex);
  g_in_flight.erase(id_);
}

// Both keys are present in every reply; a missing confirmation is written as null instead of being
// left out.
json::OrderedJson send_draft_reply_json(const SendDraftReply& reply) {
  json::OrderedJson out = json::OrderedJson::object();
  out["status"] = reply.applied ? "applied" : "failed";
  out["confirmation"] = reply.confirmation ? json::OrderedJson(*reply.confirmation) : json::OrderedJson(nullptr);
  return out;
}

std::expected<DraftSendOutcome, BackendError> write_send_status(chat::ChatMessage message,
                                                                const DraftSendOutcome& outcome, Json payload,
                                                                BackendClient& client, bool record_sent_id) {
  // The payload must be an object, which payload_object ensures for the proposal paths. Setting
  // errorMessage to null clears the text of an earlier failed try, and keys not named here keep
  // their values.
  if (outcome.ok) {
    message.status = "sent";
    payload["status"] = "applied";
    payload["errorMessage"] = nullptr;
    if (record_sent_id) payload["sentMessageId"] = outcome.message_id ? Json(*outcome.message_id) : Json(nullptr);
  } else {
    payload["status"] = "failed";
    payload["errorMessage"] = outcome.error_text.value_or("Send failed.");
  }
  auto saved = save_card_message(std::move(message), std::move(payload), client);
  if (!saved) return std::unexpected(std::move(saved.error()));
  return outcome;
}

std::string sent_but_not_recorded_text(const BackendError& error) {
  return fmt::format(
      "Sent, but the card couldn't be updated ({}). Press Send again to update it \u2014 the message won't be sent "
      "twice.",
      backend::backend_error_to_string(error));
}

std::expected<SendDraftReply, std::string> send_draft(BackendClient& client, const SendDraftArgs& args,
                                                      const SendDraftOptions& options) {
  // Taken before the card is loaded and held until this function returns, so posting, saving and
  // dropping the delivered record all happen under one claim.
  InFlightClaim claim(args.message_id);
  if (!claim.held()) return std::unexpected(std::string(k_already_sending_text));

  auto card = load_card_message(client, args.message_id);
  if (!card) return std::unexpected(backend::backend_error_to_string(card.error()));
  // The three send paths dereference payload_json without a test of their own and rely on this
  // check.
  if (!card->payload_json || card->payload_json->empty()) return std::unexpected(decode_text("missing_payload"));

  // A view into the card, so both comparisons must come before the card is moved. A card without a
  // kind gives an empty view and goes out as a plain draft.
  const std::string_view kind = card->kind ? std::string_view(*card->kind) : std::string_view();
  if (kind == k_email_kind) return send_email_proposal(client, std::move(*card), args, options);
  if (kind == k_slack_kind) return send_slack_proposal(client, std::move(*card), options);
  return send_plain_draft(client, std::move(*card), options);
}

}  // namespace tallowmere::drafts
