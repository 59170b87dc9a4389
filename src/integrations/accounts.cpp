/*
 * Calls the integrations service about a user's connected accounts, and builds the address that
 * starts a new connection. The account calls share one pattern: check the provider name, join the
 * address, get a bearer token, send, and report failures as BackendError. The two task calls go
 * through integration_request instead, which reports failures as short texts and passes on the
 * reply with its status, whatever that is. Disconnecting and changing the primary account also
 * empty the provider's cached tokens, at different moments.
 */
#include "integrations/accounts.h"

#include <fmt/format.h>

#include "backend/auth.h"
#include "backend/call.h"
#include "backend/retry.h"
#include "util/text.h"
#include "util/url.h"

namespace tallowmere::integrations {
namespace {

using backend::Method;

bool is_lower(char c) { return c >= 'a' && c <= 'z'; }
bool is_digit(char c) { return c >= '0' && c <= '9'; }

// Gives the trimmed name to put in a path, or an error that quotes the provider as the caller
// passed it.
std::expected<std::string, BackendError> segment_or_error(std::string_view provider) {
  auto segment = check_provider_segment(provider);
  if (!segment) return std::unexpected(BackendError::decode(unknown_provider_text(provider)));
  return std::move(*segment);
}

// Google and Microsoft tokens are cached; the others have none.
void empty_token_cache(BackendClient& client, std::string_view provider) {
  if (auto known = backend::parse_integration_provider(provider)) backend::clear_provider_tokens(client, *known);
}

// Blank text becomes nothing, so callers leave the parameter out instead of sending it empty.
std::optional<std::string> trimmed_nonblank(std::optional<std::string_view> text) {
  if (!text) return std::nullopt;
  std::string_view trimmed = trim_white_space(*text);
  if (trimmed.empty()) return std::nullopt;
  return std::string(trimmed);
}

// The authorize page carries the ID token in its address, so the browser
// may only fetch it over TLS, or from this machine itself, where no network
// sees it.
bool safe_for_id_token(std::string_view base) {
  auto url = parse_url(base);
  if (!url) return false;
  if (url->scheme == "https") return true;
  if (url->scheme != "http") return false;
  return url->host == "localhost" || url->host == "[::1]" || url->host.starts_with("127.");
}

}  // namespace

// The result goes into request paths unescaped, so the alphabet here is what keeps a slash or "?"
// out of them. Spaces around the name are dropped before the tests: " slack " gives "slack", while
// "Slack" fails on its capital, "2do" on its first character, and a name of 41 bytes on its
// length.
std::optional<std::string> check_provider_segment(std::string_view provider) {
  std::string_view trimmed = trim_white_space(provider);
  if (trimmed.empty() || trimmed.size() > 40 || !is_lower(trimmed.front())) return std::nullopt;
  for (char c : trimmed) {
    if (!is_lower(c) && !is_digit(c) && c != '_' && c != '-') return std::nullopt;
  }
  return std::string(trimmed);
}

std::string unknown_provider_text(std::string_view provider) { return fmt::format("unknown provider: {}", provider); }

std::expected<json::Json, BackendError> fetch_integration_status(BackendClient& client, std::string_view provider) {
  auto segment = segment_or_error(provider);
  if (!segment) return std::unexpected(std::move(segment.error()));
  auto url = backend::join_service_url(client.config.integrations_api_base, fmt::format("/integrations/{}/status", *segment));
  if (!url) return std::unexpected(std::move(url.error()));
  auto reply = backend::get_with_bearer(client, *url, "access_token");
  if (!reply) return std::unexpected(std::move(reply.error()));
  return backend::decode_json(reply->body);
}

std::expected<void, BackendError> disconnect_integration(BackendClient& client, std::string_view provider,
                                                         std::optional<std::string_view> account) {
  auto segment = segment_or_error(provider);
  if (!segment) return std::unexpected(std::move(segment.error()));
  std::string path = fmt::format("/integrations/{}/disconnect", *segment);
  // Escaped because it is free text: a "&" or "=" in the account must not read as another query
  // parameter.
  if (auto acct = trimmed_nonblank(account)) path += "?account=" + percent_encode_segment(*acct);
  // Emptied before anything else: a token of a disconnected account must not
  // be used again even when the service's answer is lost.
  empty_token_cache(client, *segment);
  auto url = backend::join_service_url(client.config.integrations_api_base, path);
  if (!url) return std::unexpected(std::move(url.error()));
  auto token = backend::call_bearer_token(client, "access_token");
  if (!token) return std::unexpected(std::move(token.error()));
  // The lambda builds a new request for each attempt. Repeating is acceptable here because DELETE
  // is idempotent in HTTP: a second one aims at the same end state.
  auto reply = backend::send_attempts(client, backend::k_retry_attempts, [&] {
    return backend::bearer_auth(backend::http_request(Method::Delete, *url), *token);
  });
  if (!reply) return std::unexpected(std::move(reply.error()));
  return {};
}

// Makes one account the provider's primary. Unlike a disconnect, the cached tokens are emptied
// only after the service has accepted, so a refused change leaves them in use.
std::expected<void, BackendError> set_primary_integration(BackendClient& client, std::string_view provider,
                                                          std::string_view account_key) {
  auto segment = segment_or_error(provider);
  if (!segment) return std::unexpected(std::move(segment.error()));
  const std::string key(trim_white_space(account_key));
  // Checked after trimming and before any token is fetched, so a key of spaces costs no request.
  if (key.empty()) return std::unexpected(BackendError::decode("missing account_key"));
  auto url = backend::join_service_url(client.config.integrations_api_base, fmt::format("/integrations/{}/primary", *segment));
  if (!url) return std::unexpected(std::move(url.error()));
  auto token = backend::call_bearer_token(client, "access_token");
  if (!token) return std::unexpected(std::move(token.error()));
  json::Json body = json::Json::object();
  body["account_key"] = key;
  // One attempt only, as this is a POST: a retry after a lost answer could apply the change twice.
  auto reply = backend::send_attempts(client, 1, [&] {
    return backend::json_body(backend::bearer_auth(backend::http_request(Method::Post, *url), *token), body);
  });
  if (!reply) return std::unexpected(std::move(reply.error()));
  empty_token_cache(client, *segment);
  return {};
}

// Sends no request to the authorize page; it returns the address for a browser to open. The ID
// token travels in the query, so the result is itself a secret and must stay out of logs.
std::expected<std::string, BackendError> build_authorize_url(BackendClient& client, std::string_view provider,
                                                             std::optional<std::string_view> connect_id,
                                                             bool add_account) {
  auto segment = segment_or_error(provider);
  if (!segment) return std::unexpected(std::move(segment.error()));
  (void)backend::ensure_fresh_tokens(client);
  // Read after the refresh, whose outcome is ignored: a token still in the store is enough to go
  // on.
  auto id_token = backend::read_secret(*client.store, "id_token");
  if (!id_token) return std::unexpected(BackendError::not_signed_in());
  // Joining with an empty path gives the bare service base. Its trailing slashes are then removed,
  // since the path added below brings its own.
  auto base = backend::join_service_url(client.config.integrations_api_base, "");
  if (!base) return std::unexpected(std::move(base.error()));
  std::string url = std::move(*base);
  while (!url.empty() && url.back() == '/') url.pop_back();
  // Must stay ahead of the line that appends the token: a base that fails the test is reported as
  // not configured, and no address holding the token is ever built.
  if (!safe_for_id_token(url)) return std::unexpected(BackendError::not_configured());
  url += fmt::format("/integrations/{}/authorize?id_token={}", *segment, percent_encode_segment(*id_token));
  if (auto id = trimmed_nonblank(connect_id)) url += "&connect_id=" + percent_encode_segment(*id);
  if (add_account) url += "&add_account=1";
  return url;
}

// Reduces the service's status to three fields. Anything missing or of the wrong type falls back
// to "connected": false and a null "displayLabel", so a status that is not even an object still
// gives a complete view.
json::OrderedJson integration_status_view(IntegrationProvider provider, const json::Json& status) {
  json::OrderedJson view = json::OrderedJson::object();
  view["provider"] = backend::provider_name(provider);
  bool connected = false;
  json::OrderedJson label = nullptr;
  if (status.is_object()) {
    if (auto c = status.find("connected"); c != status.end() && c->is_boolean()) connected = c->get<bool>();
    // Google and Microsoft accounts are labelled by their email, the other providers by team name.
    const char* label_key =
        provider == IntegrationProvider::google || provider == IntegrationProvider::microsoft ? "email" : "team_name";
    if (auto meta = status.find("meta"); meta != status.end() && meta->is_object()) {
      // An empty label counts as absent and stays null. The type test precedes get_ref, which
      // needs a string.
      if (auto l = meta->find(label_key); l != meta->end() && l->is_string() && !l->get_ref<const std::string&>().empty()) {
        label = l->get<std::string>();
      }
    }
  }
  view["connected"] = connected;
  view["displayLabel"] = std::move(label);
  return view;
}

namespace {

// A different rule from check_provider_segment: nothing is trimmed, the limit is 32 bytes, a
// leading digit is allowed and "_" is not. So "2do" passes here and fails there, while "my_app"
// does the opposite.
bool is_task_provider(std::string_view provider) {
  if (provider.empty() || provider.size() > 32) return false;
  if (!is_lower(provider.front()) && !is_digit(provider.front())) return false;
  for (char c : provider) {
    if (!is_lower(c) && !is_digit(c) && c != '-') return false;
  }
  return true;
}

// Dumping the message as a JSON string adds the quotes and escapes any inside it: a message of
// timed out becomes Network("timed out").
std::string network_text(const std::string& message) {
  std::string quoted = json::dump(json::Json(message));
  return fmt::format("Network({})", quoted);
}

// Shared by both task calls. An error means that no complete reply came; a 404 or 500 from the
// service is a normal result that the caller must judge by its status. The configuration is tested
// before the provider, so with both wrong the answer is "NotConfigured".
std::expected<TaskReply, IntegrationRequestError> integration_request(BackendClient& client, Method method,
                                                                      const std::optional<json::Json>& body,
                                                                      std::string_view provider, std::string_view which) {
  std::string_view base = trim_white_space(client.config.integrations_api_base);
  if (base.empty() || base.find("REPLACE_") != std::string_view::npos) return std::unexpected("NotConfigured");
  if (!is_task_provider(provider)) return std::unexpected("InvalidProvider");
  while (!base.empty() && base.back() == '/') base.remove_suffix(1);
  const std::string url = fmt::format("{}/integrations/{}/{}", base, provider, which);
  (void)backend::ensure_fresh_tokens(client);
  auto token = backend::read_secret(*client.store, "access_token");
  if (!token) return std::unexpected("NotSignedIn");
  backend::HttpRequest request = backend::bearer_auth(backend::http_request(method, url), *token);
  if (body) request = backend::json_body(std::move(request), *body);
  // A completion is an effect on the provider: never replayed.
  if (method != Method::Get) request.fresh_connection = true;
  auto sent = client.http->send(request);
  if (!sent) return std::unexpected(network_text(sent.error().to_string()));
  // A body that broke off is reported like a failed connection, even though a status had arrived.
  if (!sent->body) return std::unexpected(network_text(sent->body.error().to_string()));
  TaskReply reply;
  reply.status = sent->status;
  // Stays null when the body is not valid JSON: a 502 with an HTML page comes back as status 502
  // and a null body, not as an error.
  reply.body = nullptr;
  if (auto parsed = json::parse_strict(*sent->body)) reply.body = std::move(*parsed);
  return reply;
}

}  // namespace

std::expected<TaskReply, IntegrationRequestError> external_tasks_assigned(BackendClient& client,
                                                                          std::string_view provider) {
  return integration_request(client, Method::Get, std::nullopt, provider, "assigned-tasks");
}

// The id is sent as given, without trimming or an emptiness test; a blank account leaves its key
// out of the body.
std::expected<TaskReply, IntegrationRequestError> external_task_complete(BackendClient& client,
                                                                         std::string_view provider, std::string_view id,
                                                                         std::optional<std::string_view> account) {
  json::Json body = json::Json::object();
  body["id"] = id;
  if (auto acct = trimmed_nonblank(account)) body["account"] = *acct;
  return integration_request(client, Method::Post, body, provider, "complete-task");
}

}  // namespace tallowmere::integrations
