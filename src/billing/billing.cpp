#include "billing/billing.h"

#include "backend/call.h"
#include "backend/retry.h"
#include "billing/records.h"
#include "util/url.h"

namespace tallowmere::billing {
namespace {

using json::Json;
using json::OrderedJson;

// The billing codes: constant texts, never taken from a reply.
constexpr std::string_view k_join_existing_team = "joinExistingTeam";
constexpr std::string_view k_not_org_admin = "notOrgAdmin";
constexpr std::string_view k_no_payment_method = "noPaymentMethod";

std::expected<std::string, BackendError> billing_url(const BackendClient& client, std::string_view path) {
  return backend::join_service_url(client.config.billing_api_base, path);
}

backend::HttpRequest build(backend::Method method, const std::string& url, const std::string& token,
                           const std::optional<Json>& body) {
  auto request = backend::bearer_auth(backend::http_request(method, url), token);
  if (body) request = backend::json_body(std::move(request), *body);
  return request;
}

Result decoded(std::string_view text, const json::RecordSchema& record) {
  auto read = json::read_record_text(text, record);
  if (!read) return std::unexpected(BackendError::decode(std::move(read.error())));
  return std::move(*read);
}

// The `error` code of a billing error body, when the body is one.
std::optional<std::string> error_code(const std::optional<std::string>& body) {
  if (!body) return std::nullopt;
  auto parsed = json::parse_strict(*body);
  if (!parsed || !parsed->is_object()) return std::nullopt;
  auto error = parsed->find("error");
  if (error == parsed->end() || !error->is_string()) return std::nullopt;
  return error->get<std::string>();
}

// Turns an Http error of `status` whose body names `wire_code` into the
// billing error `code`; any other error goes on unchanged.
BackendError recognise(BackendError error, std::uint16_t status, std::string_view wire_code, std::string_view code) {
  if (error.kind == BackendError::Kind::Http && error.status == status && error_code(error.body) == wire_code) {
    return BackendError::billing(code, status);
  }
  return error;
}

// A link that the UI hands to the browser must be one the browser opens
// securely: a service that answered anything else is treated as a bad reply.
Result https_link(Result link) {
  if (!link) return link;
  const auto parsed = parse_url((*link)["url"].get_ref<const std::string&>());
  if (!parsed || parsed->scheme != "https" || parsed->host.empty()) return std::unexpected(BackendError::decode("the link is not an https address"));
  return link;
}

// One request sent once with the ID token. A body that cannot be read
// counts as empty: the status already says what happened to the request.
struct SentOnce {
  std::uint16_t status = 0;
  std::string text;
};
std::expected<SentOnce, BackendError> send_once(BackendClient& client, backend::Method method, std::string_view path,
                                                const std::optional<Json>& body) {
  auto url = billing_url(client, path);
  if (!url) return std::unexpected(std::move(url.error()));
  auto token = backend::call_bearer_token(client, "id_token");
  if (!token) return std::unexpected(std::move(token.error()));
  auto request = build(method, *url, *token, body);
  // A reused connection that dies before the reply would make libcurl send
  // the request again: a checkout or a cancellation goes on its own.
  request.fresh_connection = true;
  auto sent = client.http->send(request);
  if (!sent) return std::unexpected(BackendError::from_transport(std::move(sent.error())));
  return SentOnce{sent->status, sent->body ? std::move(*sent->body) : std::string()};
}

// The reply of the three link commands: {"url"} holding an https address.
Result link_reply(std::expected<std::string, BackendError> sent) {
  if (!sent) return std::unexpected(std::move(sent.error()));
  return https_link(decoded(*sent, k_link));
}

Result null_on_success(std::expected<std::string, BackendError> sent) {
  if (!sent) return std::unexpected(std::move(sent.error()));
  return OrderedJson(nullptr);
}

}  // namespace

std::expected<std::string, BackendError> authorized_request(BackendClient& client, std::string_view path,
                                                            const std::optional<Json>& body) {
  auto sent = send_once(client, backend::Method::Post, path, body);
  if (!sent) return std::unexpected(std::move(sent.error()));
  if (sent->status >= 200 && sent->status <= 299) return std::move(sent->text);
  return std::unexpected(BackendError::http(sent->status, std::move(sent->text)));
}

Result authorized_get(BackendClient& client, std::string_view path, const json::RecordSchema& record) {
  auto url = billing_url(client, path);
  if (!url) return std::unexpected(std::move(url.error()));
  auto reply = backend::get_with_bearer(client, *url, "id_token");
  if (!reply) return std::unexpected(std::move(reply.error()));
  return decoded(reply->body, record);
}

Result team(BackendClient& client) { return authorized_get(client, "/billing/team", k_team_view); }

Result team_create(BackendClient& client) {
  return null_on_success(authorized_request(client, "/billing/team/create", std::nullopt));
}

Result team_invite(BackendClient& client, const std::string& email) {
  auto sent = authorized_request(client, "/billing/team/invite", Json{{"email", email}});
  if (!sent) return std::unexpected(std::move(sent.error()));
  return decoded(*sent, k_team_invite);
}

Result team_remove(BackendClient& client, const std::string& sub) {
  return null_on_success(authorized_request(client, "/billing/team/remove", Json{{"cognito_sub", sub}}));
}

Result team_request_join(BackendClient& client) {
  auto sent = authorized_request(client, "/billing/team/request-join", std::nullopt);
  if (!sent) return std::unexpected(std::move(sent.error()));
  // The join request has been made whatever the reply says; an unreadable
  // or silent reply still means it was requested.
  auto read = json::read_record_text(*sent, k_join_response);
  if (read && (*read)["status"].is_string()) return (*read)["status"];
  return OrderedJson("requested");
}

Result team_approve(BackendClient& client, const std::string& sub) {
  return null_on_success(authorized_request(client, "/billing/team/requests/approve", Json{{"sub", sub}}));
}

Result team_deny(BackendClient& client, const std::string& sub) {
  return null_on_success(authorized_request(client, "/billing/team/requests/deny", Json{{"sub", sub}}));
}

Result team_set_auto_join(BackendClient& client, bool enabled) {
  return null_on_success(authorized_request(client, "/billing/team/auto-join", Json{{"enabled", enabled}}));
}

Result portal_url(BackendClient& client) {
  return link_reply(authorized_request(client, "/billing/portal", std::nullopt));
}

Result credit_pack_url(BackendClient& client, const std::string& pack) {
  return link_reply(authorized_request(client, "/billing/credit-pack", Json{{"pack", pack}, {"source", "app"}}));
}

Result checkout_url(BackendClient& client, const std::string& plan, const std::optional<std::string>& period) {
  // Only the exact word picks the annual price; anything else is monthly.
  const char* billing_period = period == "annual" ? "annual" : "monthly";
  // Json keeps its keys in byte order, the order the checkout body is sent in.
  auto sent = authorized_request(client, "/billing/checkout",
                                 Json{{"period", billing_period}, {"plan", plan}, {"source", "app"}});
  if (!sent) return std::unexpected(recognise(std::move(sent.error()), 409, "join_existing", k_join_existing_team));
  return link_reply(std::move(sent));
}

Result status(BackendClient& client) { return authorized_get(client, "/billing/status", k_billing_status); }

Result reactivate(BackendClient& client) {
  auto sent = authorized_request(client, "/billing/reactivate", std::nullopt);
  if (!sent) return std::unexpected(std::move(sent.error()));
  // The reply to a reactivation is the status the service reports after it,
  // never the body of the POST.
  return status(client);
}

namespace {

// The auto-refill read and change: sent once, with two refusals of their own.
Result auto_refill_request(BackendClient& client, const std::optional<Json>& body) {
  auto sent = send_once(client, body ? backend::Method::Post : backend::Method::Get, "/billing/auto-refill", body);
  if (!sent) return std::unexpected(std::move(sent.error()));
  if (sent->status >= 200 && sent->status <= 299) return decoded(sent->text, k_auto_refill_status);
  if (sent->status == 403) return std::unexpected(BackendError::billing(k_not_org_admin, 403));
  return std::unexpected(recognise(BackendError::http(sent->status, std::move(sent->text)), 409, "no_payment_method",
                                   k_no_payment_method));
}

}  // namespace

Result auto_refill_get(BackendClient& client) { return auto_refill_request(client, std::nullopt); }

Result auto_refill_set(BackendClient& client, const AutoRefillChange& change) {
  return auto_refill_request(client, Json{{"enabled", change.enabled},
                                          {"threshold_credits", change.threshold_credits},
                                          {"refill_credits", change.refill_credits},
                                          {"monthly_limit_cents", change.monthly_limit_cents}});
}

Result referral(BackendClient& client) { return authorized_get(client, "/billing/referral", k_referral_status); }

Result invite_friend(BackendClient& client, const std::string& email) {
  auto sent = authorized_request(client, "/billing/referral/invite", Json{{"email", email}});
  if (!sent) return std::unexpected(std::move(sent.error()));
  auto invite = decoded(*sent, k_friend_invite);
  if (!invite) return invite;
  return (*invite)["invite_link"];
}

Result plans(BackendClient& client) { return authorized_get(client, "/billing/plans", k_plans); }

Result credits(BackendClient& client) { return authorized_get(client, "/billing/credits", k_credits); }

}  // namespace tallowmere::billing
