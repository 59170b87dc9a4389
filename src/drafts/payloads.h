// The payloads of draft cards (replies the assistant wrote for the user),
// read from a card's payload text, and the send request built from them.
// Pure data handling: no I/O.
//
// A card's kind picks the payload: "emailProposal" an EmailProposalPayload,
// "slackProposal" a SlackProposalPayload, anything else a DraftPayload.
// Every reader accepts the payload as a JSON object or as an array of the
// field values in declaration order; unknown keys (such as the "status" an
// earlier send wrote) are skipped, a key given twice is a fault.
#pragma once

#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "util/json.h"

namespace tallowmere::drafts {

// A plain draft. channel, recipient and body are required.
struct DraftPayload {
  std::string channel;  // "slack", "email", "teams", "outlook"
  std::string recipient;
  std::optional<std::string> recipient_handle;
  std::string body;
};

// One e-mail recipient; both texts default to "".
struct EmailRecipientWire {
  std::string address;
  std::string display_name;
};

// An e-mail draft; every key may be missing. "to" may be null, "cc" may not.
struct EmailProposalPayload {
  std::optional<EmailRecipientWire> to;
  std::vector<EmailRecipientWire> cc;
  std::string subject;
  std::string body;
  std::optional<std::string> thread_id;
  std::optional<std::string> in_reply_to_message_id;
  std::optional<std::string> booking_token;  // kept in the card, never sent
  std::optional<std::string> from_account_key;
  std::optional<std::string> from_account_email;
};

// A Slack draft; every key may be missing.
struct SlackProposalPayload {
  std::string target;  // a Slack user id, channel id or a name
  std::string display_name;
  std::string body;
  std::optional<std::string> thread_ts;
  std::optional<std::string> account;  // the sending workspace when it has a team id's shape
};

// What "v1/send" is asked to deliver (the text goes beside it).
struct DraftSendRequest {
  std::string provider;  // "slack", "gmail", "microsoft" (and "linear" for catch-up replies)
  json::Json target = json::Json::object();  // "id", "email", "name" as the service expects them
  std::vector<std::string> cc;
  std::optional<std::string> subject;
  std::optional<std::string> in_reply_to_message_id;
  std::optional<std::string> thread_id;
  std::optional<std::string> thread_ts;
  std::optional<std::string> parent_comment_id;
  std::optional<std::string> account;

  bool operator==(const DraftSendRequest&) const = default;
};

// The readers. The error is the reader's message, for example "missing
// field `recipient` at line 1 column 30", "duplicate field `body` at line 1
// column 40" or "invalid type: expected struct DraftPayload, found string at
// line 1 column 5".
std::expected<DraftPayload, std::string> read_draft_payload(std::string_view text);
std::expected<EmailProposalPayload, std::string> read_email_proposal(std::string_view text);
std::expected<SlackProposalPayload, std::string> read_slack_proposal(std::string_view text);

// The text trimmed of white space; none when there is none or nothing is left.
std::optional<std::string> clean_optional_text(const std::optional<std::string>& text);

inline constexpr std::string_view k_email_no_recipient_text =
    "This email draft has no recipient address \u2014 edit the draft and add one.";
inline constexpr std::string_view k_slack_no_recipient_text =
    "This Slack draft has no recipient \u2014 edit the draft and pick who it goes to.";

// Provider "gmail"; the failure is k_email_no_recipient_text. Copy
// addresses equal to the main recipient or to an earlier copy (in any
// letter case), blank ones and ones without an at sign are left out. The
// mail text is not part of the request.
std::expected<DraftSendRequest, std::string> build_email_send_request(const EmailProposalPayload& payload);
// Provider "slack"; the failure is k_slack_no_recipient_text.
std::expected<DraftSendRequest, std::string> build_slack_send_request(const SlackProposalPayload& payload);

}  // namespace tallowmere::drafts
