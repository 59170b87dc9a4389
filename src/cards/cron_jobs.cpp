#include "cards/cron_jobs.h"

#include "backend/call.h"
#include "backend/retry.h"
#include "cards/card.h"
#include "util/text.h"

namespace tallowmere::cards {
namespace {

using backend::BackendError;
using backend::Method;

constexpr std::string_view k_cron_path = "/v1/internal/cron-job";
constexpr std::size_t k_error_body_chars = 512;

// An Http error keeps only the start of its body.
BackendError shortened(BackendError error) {
  if (error.kind == BackendError::Kind::Http && error.body) {
    *error.body = std::string(truncate_utf8_chars(*error.body, k_error_body_chars));
  }
  return error;
}

// A 2xx body: blank is an empty object, anything else must be JSON.
std::expected<json::Json, BackendError> reply_json(std::string_view body) {
  if (trim_white_space(body).empty()) return json::Json::object();
  return backend::decode_json(body);
}

}  // namespace

std::expected<json::Json, BackendError> post_service_json_with_retry(backend::BackendClient& client,
                                                                     std::string_view path, const std::string& token,
                                                                     const json::Json& body) {
  auto url = backend::join_service_url(client.config.contacts_api_base, path);
  if (!url) return std::unexpected(std::move(url.error()));
  auto reply = backend::send_attempts(client, backend::k_retry_attempts, [&] {
    return backend::json_body(backend::bearer_auth(backend::http_request(Method::Post, *url), token), body);
  });
  if (!reply) return std::unexpected(shortened(std::move(reply.error())));
  return reply_json(reply->body);
}

std::expected<std::string, BackendError> create_cron_job(backend::BackendClient& client, std::string_view name,
                                                         std::string_view cron_expr, std::string_view timezone,
                                                         std::string_view prompt, bool enabled) {
  auto token = backend::call_bearer_token(client, "id_token");
  if (!token) return std::unexpected(std::move(token.error()));
  json::Json body = json::Json::object();
  body["action"] = "create";
  body["name"] = name;
  body["cron_expr"] = cron_expr;
  body["timezone"] = timezone;
  body["prompt"] = prompt;
  body["enabled"] = enabled;
  auto url = backend::join_service_url(client.config.contacts_api_base, k_cron_path);
  if (!url) return std::unexpected(std::move(url.error()));

  // A create is not idempotent: it is sent again only when the first
  // request surely got no reply, and then at once.
  std::expected<backend::HttpResponse, backend::TransportError> sent;
  for (int attempt = 1; attempt <= 2; ++attempt) {
    sent = client.http->send(effect_request(
        backend::json_body(backend::bearer_auth(backend::http_request(Method::Post, *url), *token), body)));
    if (sent || attempt == 2 || !backend::is_retryable_transport_error(sent.error())) break;
  }
  if (!sent) return std::unexpected(BackendError::from_transport(std::move(sent.error())));
  if (sent->status < 200 || sent->status > 299) {
    std::optional<std::string> text;
    if (sent->body) text = std::move(*sent->body);
    return std::unexpected(shortened(BackendError::http(sent->status, std::move(text))));
  }
  if (!sent->body) return std::unexpected(BackendError::from_transport(std::move(sent->body.error())));
  auto value = reply_json(*sent->body);
  if (!value) return std::unexpected(std::move(value.error()));
  if (value->is_object()) {
    if (auto id = value->find("job_id"); id != value->end() && id->is_string()) return id->get<std::string>();
  }
  return std::unexpected(BackendError::decode("missing job_id"));
}

std::expected<void, BackendError> update_cron_job_definition(backend::BackendClient& client, std::string_view job_id,
                                                             std::string_view name, std::string_view cron_expr,
                                                             std::string_view timezone, std::string_view prompt) {
  auto token = backend::call_bearer_token(client, "id_token");
  if (!token) return std::unexpected(std::move(token.error()));
  json::Json body = json::Json::object();
  body["action"] = "update";
  body["job_id"] = job_id;
  body["name"] = name;
  body["prompt"] = prompt;
  body["cron_expr"] = cron_expr;
  body["timezone"] = timezone;
  auto reply = post_service_json_with_retry(client, k_cron_path, *token, body);
  if (!reply) return std::unexpected(std::move(reply.error()));
  return {};
}

}  // namespace tallowmere::cards
