// Sending a draft card: the user pressed Send on an e-mail proposal
// ("emailProposal"), a Slack proposal ("slackProposal") or a plain draft
// (any other kind). The card is found and read, checked for something to
// send and someone to send it to, sent once through "v1/send", and the
// outcome is written into the card; a Slack send is handed to the Slack
// mirror so that replies in that conversation come back into the chat.
#pragma once

#include <chrono>
#include <expected>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "backend/mod.h"
#include "chat/records.h"
#include "drafts/send_call.h"
#include "util/json.h"

namespace tallowmere::drafts {

inline constexpr std::string_view k_email_empty_text = "This email draft is empty \u2014 edit the draft before sending.";
inline constexpr std::string_view k_slack_empty_text = "This Slack draft is empty \u2014 edit the draft before sending.";
// A second Send of a card whose send has not answered yet.
inline constexpr std::string_view k_already_sending_text = "This draft is already being sent.";

// Holds a card's send for as long as it lives: while one is held, a
// second claim of the same card is not (held() false), so the card's
// message is not delivered twice by two sends at once. One set of claims
// for every kind of card, keyed by message id.
class InFlightClaim {
 public:
  explicit InFlightClaim(std::string_view message_id);
  ~InFlightClaim();
  InFlightClaim(const InFlightClaim&) = delete;
  InFlightClaim& operator=(const InFlightClaim&) = delete;
  bool held() const { return held_; }

 private:
  bool held_ = false;
  std::string id_;
};

struct SendDraftArgs {
  std::string message_id;
  std::optional<std::string> booking_view_snapshot_json;  // e-mail: stored as "bookingViewSnapshot"
  std::optional<std::string> booking_chips_html;          // e-mail: sent as "booking_chips_html"
};

// The answer of a send that got as far as an outcome, accepted or not.
struct SendDraftReply {
  bool applied = false;
  std::optional<std::string> confirmation;  // the failure text; none when accepted

  bool operator==(const SendDraftReply&) const = default;
};
// {"status": "applied" | "failed", "confirmation": text or null}
json::OrderedJson send_draft_reply_json(const SendDraftReply& reply);

// Registers a delivered Slack message with the Slack mirror: the session
// holding the card, the conversation, the message's timestamp and the
// sending workspace (none when not known).
using SlackSendRecorder =
    std::function<void(BackendClient& client, std::string_view session_id, std::string_view channel,
                       std::string_view message_ts, const std::optional<std::string>& team_id)>;

struct SendDraftOptions {
  SlackSendRecorder record_slack_send;  // none: Slack sends are not mirrored
  std::chrono::milliseconds reply_timeout = k_send_reply_timeout;
};

// Writes the outcome into the card and saves it: accepted sets the
// message's status to "sent" and the payload's "status" "applied",
// "errorMessage" null (and, with `record_sent_id`, "sentMessageId");
// refused sets "status" "failed" and "errorMessage" (the outcome's text, or
// "Send failed."), leaving the message's status alone.
std::expected<DraftSendOutcome, BackendError> write_send_status(chat::ChatMessage message,
                                                                const DraftSendOutcome& outcome, json::Json payload,
                                                                BackendClient& client, bool record_sent_id);

// The text a send is rejected with when the message went out but the card
// could not be written: it says that it was sent, so the user does not
// send it again, and a second Send only writes the card.
std::string sent_but_not_recorded_text(const BackendError& error);

// The send_draft command. The error is the rejection text: the card could
// not be found or read, nothing reached the service, or the message went
// out but its card could not be written (then the card is remembered as
// delivered, and a later send of it writes the card without sending).
std::expected<SendDraftReply, std::string> send_draft(BackendClient& client, const SendDraftArgs& args,
                                                      const SendDraftOptions& options = {});

}  // namespace tallowmere::drafts
