// The one call that delivers a drafted reply: "v1/send" of the chat API,
// which sends through the user's Slack, Gmail or Microsoft account. The
// request reaches the service at most once; a second attempt could deliver
// the message twice.
//
// Also the preparation of a Slack text: the workspace id test, the names in
// the text turned into mention tokens, and the workspace check of the
// recipient.
#pragma once

#include <chrono>
#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include "backend/mod.h"
#include "drafts/payloads.h"
#include "util/json.h"

namespace tallowmere::drafts {

using backend::BackendClient;
using backend::BackendError;

// The service's answer to a send that reached it.
struct DraftSendOutcome {
  std::optional<std::string> error_text;  // why it refused; none when it accepted
  std::optional<std::string> message_id;  // the sent message's id (Slack: its timestamp)
  std::optional<std::string> delivered_to;  // where it went (Slack: the conversation id)
  bool ok = false;

  bool operator==(const DraftSendOutcome&) const = default;
};

// How long a send waits for the service's reply. The service delivers the
// message before it answers, so a slow reply is normal; one that never
// comes must not hold the user's Send forever.
inline constexpr std::chrono::milliseconds k_send_reply_timeout{60'000};

// The body of "v1/send" (keys in ascending byte order): "provider",
// "target", "draft", "user_confirmed" always; the optional fields when set,
// "cc" when not empty, "booking_chips_html" trimmed when not blank.
json::Json send_request_body(const DraftSendRequest& request, std::string_view text,
                             const std::optional<std::string>& booking_chips_html);

// The outcome of a reply that arrived: a 2xx is accepted (ids from a JSON
// object body, when non-empty strings; a body that could not be read gives
// none); any other status is refused with the body's "error" string, or
// "send failed (http {status})".
DraftSendOutcome send_outcome_of(std::uint16_t status, const std::optional<std::string>& body);

// POSTs the request once with the ID token. The error means nothing reached
// the service or no reply came: NotConfigured, NotSignedIn, Transport (also
// when `reply_timeout` passed without a reply).
std::expected<DraftSendOutcome, BackendError> post_send_draft(
    BackendClient& client, const DraftSendRequest& request, std::string_view text,
    const std::optional<std::string>& booking_chips_html,
    std::chrono::milliseconds reply_timeout = k_send_reply_timeout);

// The trimmed text when it has the shape of a Slack workspace id: longer
// than 4 bytes, "T" first, ASCII letters and digits only, a digit after the
// "T".
std::optional<std::string> slack_team_of(const std::optional<std::string>& text);

// Names of known Slack people in an (already trimmed) text written as
// mention tokens for the sending workspace; the text unchanged without a
// contact book or candidates.
std::string rewrite_slack_draft_text(std::string_view text, std::string_view target);

// A Slack recipient id of another workspace than the sending one (as the
// contact book knows it) is replaced by the user of the sending workspace
// with the same name; when there is none, the failure "{name} isn't in the
// Slack workspace you're sending from". Anything else passes unchanged.
std::expected<DraftSendRequest, std::string> check_slack_workspace(DraftSendRequest request);

}  // namespace tallowmere::drafts
