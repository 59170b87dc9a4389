// Gmail action and Linear issue cards: validated here, carried out by one
// request to the integration proxy (cards/integration_proxy.h).
#include <fmt/format.h>

#include "cards/executor.h"
#include "cards/integration_proxy.h"
#include "util/text.h"

namespace tallowmere::cards {
namespace {

// Counted after blank ids have been dropped.
constexpr std::size_t k_max_message_ids = 50;
// Compared with utf8_length, not with the byte size, so accented or non-Latin titles are not cut
// short by their encoding.
constexpr std::size_t k_max_title_chars = 255;

// One set of user texts per provider, so both cards share the mapping from error to text. The
// views point at string literals, which live as long as the program.
struct ProxyTexts {
  std::string_view rejected_token;
  std::string_view not_connected;
  std::string_view rate_limited;
  std::string_view other_status;  // "{}" takes the status
  std::string_view bad_reply;
};

constexpr ProxyTexts k_gmail_texts{
    "Gmail rejected the token. Reconnect Google in Settings.",
    "Google isn't connected — connect Gmail in Settings.",
    "Too many Gmail actions — try again in a minute.",
    "Gmail update failed ({}).",
    "Gmail returned an unexpected response.",
};
constexpr ProxyTexts k_linear_texts{
    "Linear rejected the token. Reconnect Linear in Settings.",
    "Linear isn't connected — connect Linear in Settings.",
    "Too many Linear actions — try again in a minute.",
    "Linear create failed ({}).",
    "Linear returned an unexpected response.",
};

// The user's text for a failed proxy call: never the server's body or the
// HTTP client's own text, which mean nothing to the user.
std::string proxy_failure_text(const IntegrationCallError& error, const ProxyTexts& texts) {
  using Kind = IntegrationCallError::Kind;
  // Only Status leaves the switch; it needs the number to pick a text. The first two kinds arise
  // before anything is sent and read the same for both providers.
  switch (error.kind) {
    case Kind::NotConfigured: return "Your assistant isn't deployed yet.";
    case Kind::NotSignedIn: return "Sign in to Kelu first.";
    case Kind::Network: return "Network error. Try again.";
    case Kind::BadReply: return std::string(texts.bad_reply);
    case Kind::Status: break;
  }
  if (error.status == 401 || error.status == 403) return std::string(texts.rejected_token);
  if (error.status == 404) return std::string(texts.not_connected);
  if (error.status == 429) return std::string(texts.rate_limited);
  // Every remaining status lands here, so 500 for Linear gives "Linear create failed (500).".
  // fmt::runtime is needed because the format text is chosen at run time and cannot be checked at
  // compile time.
  return fmt::format(fmt::runtime(texts.other_status), error.status);
}

// The first of the keys holding a non-blank text, trimmed.
std::optional<std::string> gmail_account(const Json& payload) {
  // The order is the precedence: a blank fromAccountKey falls through to fromAccountEmail, then to
  // account. With none of them the request names no account.
  for (std::string_view key : {"fromAccountKey", "fromAccountEmail", "account"}) {
    std::string value = payload_trimmed(payload, key);
    if (!value.empty()) return value;
  }
  return std::nullopt;
}

std::optional<std::string> trimmed_nonblank(const std::optional<std::string>& text) {
  if (!text) return std::nullopt;
  std::string_view trimmed = trim_white_space(*text);
  if (trimmed.empty()) return std::nullopt;
  return std::string(trimmed);
}

// Gives an explicit null, so the key is written into the card even when there is no value.
Json text_or_null(const std::optional<std::string>& text) { return text ? Json(*text) : Json(nullptr); }

}  // namespace

// Runs all checks before the single request, so a card refused here has changed nothing in the
// mailbox. Each failure returns at once, and the first one found is the one shown.
CardStatus execute_gmail_modify_card(Approval& a) {
  auto wire = read_gmail_modify_wire(a.payload);
  if (!wire) return card_failed(a.payload, "This Gmail action card is malformed.");
  // Two forms are kept: " Archive " is matched and sent as "archive", while an error about an
  // unknown action quotes the spelling on the card.
  const std::string written(trim_white_space(wire->action));
  const std::string action = to_lower_full(written);
  if (action != "archive" && action != "mark_read" && action != "mark_unread") {
    return card_failed(a.payload, fmt::format("Unknown Gmail action '{}'.", written));
  }
  const std::vector<std::string> ids = next_trimmed_ids(wire->message_ids);
  const std::optional<std::string> thread = trimmed_nonblank(wire->thread_id);
  // Blank entries are already gone, so a thread together with [" "] is accepted as a thread card.
  // With real ids in both places the body builder would keep only the thread.
  if (thread && !ids.empty()) {
    return card_failed(a.payload, "This card targets both message ids and a thread — it can only use one.");
  }
  if (!thread) {
    if (ids.empty()) return card_failed(a.payload, "This Gmail action card has no message ids.");
    // Exactly 50 ids pass and 51 fail. A thread card skips this check, since it carries no ids.
    if (ids.size() > k_max_message_ids) {
      return card_failed(a.payload, fmt::format("Too many messages in one action ({} > {}).", ids.size(), k_max_message_ids));
    }
  }
  const Json body = build_gmail_modify_body(action, ids, thread, gmail_account(a.payload));
  auto reply = post_gmail_modify(a.client, body);
  if (!reply) return card_failed(a.payload, proxy_failure_text(reply.error(), k_gmail_texts));
  a.payload["modifiedCount"] = reply->modified;
  return card_applied(a.payload);
}

// Same order as the Gmail card: read, check every field, post once, then record the result. The
// trimmed values that were checked are the ones sent, not the raw payload.
CardStatus execute_linear_issue_card(Approval& a) {
  auto wire = read_linear_issue_wire(a.payload);
  if (!wire) return card_failed(a.payload, "This Linear issue card is malformed.");
  const std::string team(trim_white_space(wire->team_id));
  if (team.empty()) return card_failed(a.payload, "This Linear issue card has no team.");
  if (!is_linear_id(team)) return card_failed(a.payload, "This Linear issue card has an invalid team id.");
  const std::string title(trim_white_space(wire->title));
  if (title.empty()) return card_failed(a.payload, "This Linear issue card has no title.");
  if (const auto chars = utf8_length(title); chars > k_max_title_chars) {
    return card_failed(a.payload, fmt::format("The issue title is too long ({} > {}).", chars, k_max_title_chars));
  }
  // 0 to 4 are accepted, both ends included. An absent priority is fine and is left out of the
  // request.
  if (wire->priority && (*wire->priority < 0 || *wire->priority > 4)) {
    return card_failed(a.payload, fmt::format("Unknown Linear priority '{}'.", *wire->priority));
  }
  // A blank assignee counts as none, so it is not held to the id format.
  const auto assignee = trimmed_nonblank(wire->assignee_id);
  if (assignee && !is_linear_id(*assignee)) {
    return card_failed(a.payload, "This Linear issue card has an invalid assignee id.");
  }
  const auto workspace = trimmed_nonblank(wire->account_key);
  // Both halves are needed: the hex test accepts text of any length, even empty, and the length
  // test accepts any characters.
  if (workspace && (utf8_length(*workspace) != 16 || !is_lowercase_hex(*workspace))) {
    return card_failed(a.payload, "This Linear issue card has an invalid workspace key.");
  }
  const Json body = build_linear_issue_body(team, title, trimmed_nonblank(wire->description), wire->priority,
                                            assignee, workspace);
  auto reply = post_linear_issue(a.client, body);
  if (!reply) return card_failed(a.payload, proxy_failure_text(reply.error(), k_linear_texts));
  // Both keys are written on success even if the reply has no usable value. The card is still
  // applied, with null in their place.
  a.payload["issueIdentifier"] = text_or_null(issue_identifier(*reply));
  a.payload["issueUrl"] = text_or_null(issue_url(*reply));
  return card_applied(a.payload);
}

}  // namespace tallowmere::cards
