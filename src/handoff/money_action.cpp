/*
 * Sends one purchase approval request and hands back the token from the reply. The checks run from
 * cheapest to latest: the configured base, then the stored ID token, then the exchange, its status
 * and the shape of its JSON. The first one that fails decides the error kind, so a missing base is
 * reported before a token is refreshed or read.
 */
#include "handoff/money_action.h"

#include "backend/auth.h"
#include "util/json.h"
#include "util/text.h"

namespace tallowmere::handoff {
namespace {

using backend::Method;

// For the kinds that carry neither a status nor a text.
MoneyActionError error_of(MoneyActionError::Kind kind) { return MoneyActionError{kind, 0, {}}; }

}  // namespace

std::string money_action_body(const MoneyActionRequest& request) {
  json::OrderedJson body = json::OrderedJson::object();
  body["host"] = request.host;
  body["label"] = request.label;
  // An absent optional leaves its key out instead of writing null; a present but empty string is
  // still sent.
  if (request.amount_label) body["amount_label"] = *request.amount_label;
  if (request.screenshot_file_id) body["screenshot_file_id"] = *request.screenshot_file_id;
  return json::dump(body);
}

std::expected<std::string, MoneyActionError> post_money_action(backend::BackendClient& client,
                                                               const MoneyActionRequest& request) {
  const std::string_view base = trim_white_space(client.config.chat_api_base);
  if (base.empty() || base.find("REPLACE_") != std::string_view::npos) {
    return std::unexpected(error_of(MoneyActionError::Kind::NotConfigured));
  }
  (void)backend::ensure_fresh_tokens(client);
  // The refresh outcome is ignored, so what the store holds now decides: after a failed refresh, a
  // token still stored is used.
  auto token = backend::read_secret(*client.store, backend::StoredTokens::id_token);
  if (!token) return std::unexpected(error_of(MoneyActionError::Kind::NotSignedIn));

  // The base as configured, trailing slashes and all: the path is appended
  // to it directly.
  backend::HttpRequest http = backend::bearer_auth(
      backend::http_request(Method::Post, std::string(base) + "/chat/approvals/money-action"), *token);
  http.body = money_action_body(request);
  if (!http.has_header("Content-Type")) http.header("Content-Type", "application/json");
  // A second mint would leave a token the card never learns of.
  http.fresh_connection = true;

  auto sent = client.http->send(http);
  if (!sent) return std::unexpected(MoneyActionError{MoneyActionError::Kind::Network, 0, sent.error().to_string()});
  // A redirect such as 302 is a Status error too, and its body is not looked at.
  if (sent->status < 200 || sent->status > 299) {
    return std::unexpected(MoneyActionError{MoneyActionError::Kind::Status, sent->status, {}});
  }
  // The status arrived but the body did not: this counts as InvalidReply, not Network.
  if (!sent->body) return std::unexpected(error_of(MoneyActionError::Kind::InvalidReply));
  auto parsed = json::parse_strict(*sent->body);
  if (!parsed || !parsed->is_object()) return std::unexpected(error_of(MoneyActionError::Kind::InvalidReply));
  // "ok" is not consulted, but a value of the wrong type makes the record
  // unreadable all the same.
  if (auto ok = parsed->find("ok"); ok != parsed->end() && !ok->is_null() && !ok->is_boolean()) {
    return std::unexpected(error_of(MoneyActionError::Kind::InvalidReply));
  }
  auto t = parsed->find("token");
  if (t == parsed->end() || t->is_null()) return std::unexpected(error_of(MoneyActionError::Kind::InvalidReply));
  // The type test must come first, since get_ref needs a value that is a string.
  if (!t->is_string() || t->get_ref<const std::string&>().empty()) {
    return std::unexpected(error_of(MoneyActionError::Kind::InvalidReply));
  }
  return t->get<std::string>();
}

}  // namespace tallowmere::handoff
