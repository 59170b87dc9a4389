/*
 * Delivers a draft with a single POST and prepares the Slack side of it. post_send_draft builds
 * the URL, fetches the token, sends the body from send_request_body once and lets send_outcome_of
 * turn the reply into an outcome. It calls neither check_slack_workspace nor
 * rewrite_slack_draft_text, so a caller that wants them has to run them first and pass in their
 * results. Those two read the process-wide contact resolver and leave their input as it is when
 * there is none.
 */
#include "drafts/send_call.h"

#include <fmt/format.h>

#include "backend/call.h"
#include "contacts/mentions.h"
#include "contacts/records.h"
#include "contacts/resolver.h"
#include "contacts/slack_identity.h"
#include "util/text.h"

namespace tallowmere::drafts {
namespace {

using json::Json;

bool is_ascii_digit(char c) { return c >= '0' && c <= '9'; }
bool is_ascii_alnum(char c) { return is_ascii_digit(c) || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }

}  // namespace

Json send_request_body(const DraftSendRequest& request, std::string_view text,
                       const std::optional<std::string>& booking_chips_html) {
  Json body = Json::object();
  body["provider"] = request.provider;
  body["target"] = request.target;
  body["draft"] = std::string(text);
  // The confirmation is fixed here and not taken from the request, so building this body already
  // states that the user agreed to the send.
  body["user_confirmed"] = true;
  // An unset field leaves its key out altogether instead of sending null.
  if (request.subject) body["subject"] = *request.subject;
  if (request.in_reply_to_message_id) body["in_reply_to_message_id"] = *request.in_reply_to_message_id;
  if (request.thread_id) body["thread_id"] = *request.thread_id;
  if (request.thread_ts) body["thread_ts"] = *request.thread_ts;
  if (request.parent_comment_id) body["parent_comment_id"] = *request.parent_comment_id;
  if (!request.cc.empty()) body["cc"] = request.cc;
  if (request.account) body["account"] = *request.account;
  if (booking_chips_html) {
    if (std::string_view html = trim_white_space(*booking_chips_html); !html.empty()) {
      body["booking_chips_html"] = std::string(html);
    }
  }
  return body;
}

DraftSendOutcome send_outcome_of(std::uint16_t status, const std::optional<std::string>& body) {
  std::optional<Json> parsed;
  if (body) {
    // A body that is missing, malformed or not an object leaves `parsed` empty, and string_at then
    // answers null for every key; the status alone still decides between success and refusal.
    if (auto value = json::parse_strict(*body); value && value->is_object()) parsed = std::move(*value);
  }
  auto string_at = [&](const char* key) -> const std::string* {
    if (!parsed) return nullptr;
    auto it = parsed->find(key);
    if (it == parsed->end() || !it->is_string()) return nullptr;
    // The pointer leads into `parsed`, so the text has to be copied before this function returns,
    // as the uses below do.
    return &it->get_ref<const std::string&>();
  };

  DraftSendOutcome outcome;
  if (status >= 200 && status <= 299) {
    outcome.ok = true;
    if (const auto* id = string_at("message_id"); id && !id->empty()) outcome.message_id = *id;
    if (const auto* to = string_at("delivered_to"); to && !to->empty()) outcome.delivered_to = *to;
    return outcome;
  }
  if (const auto* error = string_at("error")) {
    outcome.error_text = *error;
  } else {
    // A 502 with an HTML page as its body, for instance, becomes "send failed (http 502)".
    outcome.error_text = fmt::format("send failed (http {})", status);
  }
  return outcome;
}

std::expected<DraftSendOutcome, BackendError> post_send_draft(BackendClient& client, const DraftSendRequest& request,
                                                              std::string_view text,
                                                              const std::optional<std::string>& booking_chips_html,
                                                              std::chrono::milliseconds reply_timeout) {
  auto url = backend::join_chat_url(client.config.chat_api_base, "v1/send");
  if (!url) return std::unexpected(std::move(url.error()));
  auto token = backend::call_bearer_token(client, "id_token");
  if (!token) return std::unexpected(std::move(token.error()));

  backend::HttpRequest http = backend::json_body(
      backend::bearer_auth(backend::http_request(backend::Method::Post, *url), *token),
      send_request_body(request, text, booking_chips_html));
  // A connection of its own: libcurl replays a request by itself when a
  // reused connection turns out closed, and this one must not arrive twice.
  http.fresh_connection = true;
  http.timeout = reply_timeout;
  // One attempt, sent by hand rather than through the attempt loop: that
  // loop turns a 2xx whose body broke off into a failure, and this message
  // has been delivered once the service says 2xx.
  auto sent = client.http->send(http);
  // A timeout ends here as well, and the service may have delivered the message by then, so this
  // error is no proof that sending again would be harmless.
  if (!sent) return std::unexpected(BackendError::from_transport(std::move(sent.error())));
  std::optional<std::string> body;
  // A reply whose body could not be read goes on without one, so that its 2xx still counts as
  // delivered.
  if (sent->body) body = std::move(*sent->body);
  return send_outcome_of(sent->status, body);
}

std::optional<std::string> slack_team_of(const std::optional<std::string>& text) {
  if (!text) return std::nullopt;
  const std::string_view t = trim_white_space(*text);
  // "T123" is too short, and "TEAMS" passes here but fails below for want of a digit, so such a
  // word is not taken for an id, while "T12AB" is accepted.
  if (t.size() <= 4 || t.front() != 'T') return std::nullopt;
  bool digit = false;
  for (std::size_t i = 0; i < t.size(); ++i) {
    if (!is_ascii_alnum(t[i])) return std::nullopt;
    if (i > 0 && is_ascii_digit(t[i])) digit = true;
  }
  if (!digit) return std::nullopt;
  return std::string(t);
}

std::string rewrite_slack_draft_text(std::string_view text, std::string_view target) {
  auto resolver = contacts::global_contact_resolver();
  if (!resolver) return std::string(text);
  auto& store = *resolver->store;
  const auto candidates = contacts::load_slack_mention_candidates(store, store.now(), slack_team_of(std::string(target)));
  if (candidates.empty()) return std::string(text);
  contacts::MentionOptions options;
  options.dm_user_id = contacts::slack_user_id_of(target);
  options.token_mode = true;
  options.explicit_only = contacts::is_plain_slack_name(target);
  return contacts::rewrite_slack_mentions(text, candidates, options).text;
}

std::expected<DraftSendRequest, std::string> check_slack_workspace(DraftSendRequest request) {
  if (request.provider != "slack") return request;
  auto id = request.target.find("id");
  if (id == request.target.end() || !id->is_string()) return request;
  const std::string user = id->get<std::string>();
  const auto workspace = slack_team_of(request.account);
  if (!workspace) return request;
  auto resolver = contacts::global_contact_resolver();
  if (!resolver) return request;
  auto& store = *resolver->store;
  const auto known_team = contacts::find_slack_team_of_user(store, user);

  const std::string_view trimmed_user = trim_white_space(user);
  // Only ids of people are checked: a channel id or a plain name passes unchanged, as does a
  // person the contact book has no team for.
  const bool user_id_shape = !trimmed_user.empty() && (trimmed_user.front() == 'U' || trimmed_user.front() == 'W') &&
                             contacts::looks_like_slack_id(user);
  if (!user_id_shape || !known_team) return request;
  const std::string_view sending = trim_white_space(*workspace);
  const std::string_view recorded = trim_white_space(*known_team);
  if (sending.empty() || recorded.empty() || sending == recorded) return request;

  std::string name;
  if (auto n = request.target.find("name"); n != request.target.end() && n->is_string()) {
    name = n->get<std::string>();
  } else {
    name = contacts::display_name_for_address(store, user, "slack").value_or("");
  }
  // Only the id is replaced. Sending from T0002 to U0001, recorded in T0001 under the name Ann,
  // looks for Ann in T0002; if she is U0009 there, that becomes the id, otherwise the refusal
  // below names Ann.
  if (auto mapped = contacts::find_slack_user_by_name(store, name, *workspace)) {
    request.target["id"] = *mapped;
    return request;
  }
  // Without a usable name the refusal shows the recipient's id instead.
  const bool named = !trim_white_space(name).empty();
  return std::unexpected(fmt::format("{} isn't in the Slack workspace you're sending from", named ? name : user));
}

}  // namespace tallowmere::drafts
