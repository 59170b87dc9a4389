/*
 * Manages scheduled jobs on a remote service. Each operation is a POST to one path, told apart by
 * the "action" in its body and authorized by a token fetched at the start of the call. Most go
 * through post_service_json_with_retry; listing sends for itself because it parses the reply more
 * leniently, and creating does so because it must limit resending. read_cron_job and cron_job_json
 * convert between JSON and CronJobWire, and no state is kept here between calls.
 */
#include "cards/cron_jobs.h"

#include "backend/call.h"
#include "backend/retry.h"
#include "cards/card.h"
#include "util/json_elements.h"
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
  // A reply of "" or "\n" thus counts as success in send_action, but create_cron_job still fails
  // on it because the empty object has no "job_id".
  if (trim_white_space(body).empty()) return json::Json::object();
  return backend::decode_json(body);
}

// One action whose reply is only checked to be JSON.
std::expected<void, BackendError> send_action(backend::BackendClient& client, const json::Json& body) {
  auto token = backend::call_bearer_token(client, "id_token");
  if (!token) return std::unexpected(std::move(token.error()));
  auto reply = post_service_json_with_retry(client, k_cron_path, *token, body);
  if (!reply) return std::unexpected(std::move(reply.error()));
  return {};
}

// A string, or null/absent as nothing; anything else makes the job unreadable.
bool optional_text(const json::Json& job, std::string_view key, std::optional<std::string>& out) {
  auto it = job.find(key);
  // True means readable, not present; out keeps the value it had.
  if (it == job.end() || it->is_null()) return true;
  if (!it->is_string()) return false;
  out = it->get<std::string>();
  return true;
}

// Unlike optional_text, null is refused here. An empty string is accepted.
bool required_text(const json::Json& job, std::string_view key, std::string& out) {
  auto it = job.find(key);
  if (it == job.end() || !it->is_string()) return false;
  out = it->get<std::string>();
  return true;
}

}  // namespace

// All or nothing: one missing or wrongly typed key rejects the job, and the half-filled record is
// dropped. Keys not named here are ignored.
std::optional<CronJobWire> read_cron_job(const json::Json& value) {
  if (!value.is_object()) return std::nullopt;
  CronJobWire job;
  if (!required_text(value, "job_id", job.job_id) || !required_text(value, "name", job.name) ||
      !required_text(value, "cron_expr", job.cron_expr) || !required_text(value, "timezone", job.timezone) ||
      !required_text(value, "prompt", job.prompt) || !required_text(value, "session_id", job.session_id) ||
      !required_text(value, "created_at", job.created_at)) {
    return std::nullopt;
  }
  auto enabled = value.find("enabled");
  // Only a JSON boolean will do; 1 or "true" rejects the job.
  if (enabled == value.end() || !enabled->is_boolean()) return std::nullopt;
  job.enabled = enabled->get<bool>();
  if (!optional_text(value, "last_run_at", job.last_run_at) || !optional_text(value, "last_status", job.last_status) ||
      !optional_text(value, "last_run_result", job.last_run_result) ||
      !optional_text(value, "last_run_error", job.last_run_error) || !optional_text(value, "run_kind", job.run_kind) ||
      !optional_text(value, "next_fire_at", job.next_fire_at)) {
    return std::nullopt;
  }
  // When absent, the field keeps the default from CronJobWire. A null rejects the job here,
  // whereas "customized" below treats null like absent.
  if (auto featured = value.find("featured"); featured != value.end()) {
    if (!featured->is_boolean()) return std::nullopt;
    job.featured = featured->get<bool>();
  }
  if (auto customized = value.find("customized"); customized != value.end() && !customized->is_null()) {
    if (!customized->is_boolean()) return std::nullopt;
    job.customized = customized->get<bool>();
  }
  return job;
}

json::OrderedJson cron_job_json(const CronJobWire& job) {
  // Both arms name the JSON type because the conditional needs one common type. A missing value is
  // written as null and not left out, so each job has the same keys, and read_cron_job reads that
  // null back as nothing.
  auto text = [](const std::optional<std::string>& v) { return v ? json::OrderedJson(*v) : json::OrderedJson(nullptr); };
  // This type keeps insertion order, so the order of the assignments below is the order of the
  // keys in the output.
  json::OrderedJson out = json::OrderedJson::object();
  out["job_id"] = job.job_id;
  out["name"] = job.name;
  out["cron_expr"] = job.cron_expr;
  out["timezone"] = job.timezone;
  out["prompt"] = job.prompt;
  out["enabled"] = job.enabled;
  out["session_id"] = job.session_id;
  out["last_run_at"] = text(job.last_run_at);
  out["last_status"] = text(job.last_status);
  out["last_run_result"] = text(job.last_run_result);
  out["last_run_error"] = text(job.last_run_error);
  out["created_at"] = job.created_at;
  out["featured"] = job.featured;
  out["run_kind"] = text(job.run_kind);
  out["next_fire_at"] = text(job.next_fire_at);
  out["customized"] = job.customized;
  return out;
}

std::expected<std::vector<CronJobWire>, BackendError> list_cron_jobs(backend::BackendClient& client) {
  auto token = backend::call_bearer_token(client, "id_token");
  if (!token) return std::unexpected(std::move(token.error()));
  auto url = backend::join_service_url(client.config.contacts_api_base, k_cron_path);
  if (!url) return std::unexpected(std::move(url.error()));
  const json::Json body = {{"action", "list"}};
  // The request is built anew for each attempt; the URL, token and body it refers to are locals
  // that outlive the call.
  auto reply = backend::send_attempts(client, backend::k_retry_attempts, [&] {
    return backend::json_body(backend::bearer_auth(backend::http_request(Method::Post, *url), *token), body);
  });
  if (!reply) return std::unexpected(shortened(std::move(reply.error())));
  // A job that names a key twice is dropped alone, not the whole list.
  std::expected<json::Json, std::string> value = json::Json::object();
  // A blank reply stays an empty object and ends as "missing jobs array"; an empty list has to
  // arrive as {"jobs":[]}.
  if (!trim_white_space(reply->body).empty()) value = json::parse_strict_nulling_duplicates(reply->body);
  if (!value) return std::unexpected(BackendError::decode(std::move(value.error())));
  // end() only fills the place for a non-object. The next test checks is_object first, so the
  // iterator is not followed in that case.
  auto jobs = value->is_object() ? value->find("jobs") : value->end();
  if (!value->is_object() || jobs == value->end() || !jobs->is_array()) {
    return std::unexpected(BackendError::decode("missing jobs array"));
  }
  std::vector<CronJobWire> out;
  for (const auto& element : *jobs) {
    // An unreadable job is left out without an error: of three jobs, one of them lacking "prompt",
    // two are returned.
    if (auto job = read_cron_job(element)) out.push_back(std::move(*job));
  }
  return out;
}

std::expected<void, BackendError> update_cron_job(backend::BackendClient& client, std::string_view job_id,
                                                  bool enabled) {
  // Each inner pair starts with a string, so the braces build a JSON object. The wanted state is
  // sent, not a toggle, so a repeated request asks for the same result. The same action serves
  // update_cron_job_definition, which sends the texts and no "enabled".
  return send_action(client, {{"action", "update"}, {"job_id", job_id}, {"enabled", enabled}});
}

std::expected<void, BackendError> delete_cron_job(backend::BackendClient& client, std::string_view job_id) {
  return send_action(client, {{"action", "delete"}, {"job_id", job_id}});
}

std::expected<void, BackendError> reset_cron_job(backend::BackendClient& client, std::string_view job_id,
                                                 std::string_view timezone) {
  return send_action(client, {{"action", "reset"}, {"job_id", job_id}, {"timezone", timezone}});
}

std::expected<void, BackendError> run_cron_job_now(backend::BackendClient& client, std::string_view job_id) {
  return send_action(client, {{"action", "run_now"}, {"job_id", job_id}});
}

// The caller brings the token, and each attempt uses that same one. An Http error comes back with
// a shortened body, and a 2xx reply must be blank or JSON.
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

// Returns the new job's id, taken from the reply. It does not use the shared retry helper, since
// repeating a create that did arrive could make a second job.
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
    // A connection of its own keeps the HTTP library from replaying the request, which would add
    // sends that this loop does not count.
    sent = client.http->send(effect_request(
        backend::json_body(backend::bearer_auth(backend::http_request(Method::Post, *url), *token), body)));
    // Any HTTP response ends the loop, even a 500, because the service has then answered. Only a
    // retryable transport error on attempt 1 leads to attempt 2, and if that fails too, its error
    // is the one reported.
    if (sent || attempt == 2 || !backend::is_retryable_transport_error(sent.error())) break;
  }
  if (!sent) return std::unexpected(BackendError::from_transport(std::move(sent.error())));
  if (sent->status < 200 || sent->status > 299) {
    std::optional<std::string> text;
    // The body can itself have failed to arrive; the error then carries the status alone.
    if (sent->body) text = std::move(*sent->body);
    return std::unexpected(shortened(BackendError::http(sent->status, std::move(text))));
  }
  // The status was a success but the body was lost, so the id is unknown. This is reported as a
  // transport error and not sent again.
  if (!sent->body) return std::unexpected(BackendError::from_transport(std::move(sent->body.error())));
  auto value = reply_json(*sent->body);
  if (!value) return std::unexpected(std::move(value.error()));
  if (value->is_object()) {
    // The id must be a string: {"job_id":7} ends in the error below, as does a reply that is not
    // an object.
    if (auto id = value->find("job_id"); id != value->end() && id->is_string()) return id->get<std::string>();
  }
  return std::unexpected(BackendError::decode("missing job_id"));
}

// Replaces the job's texts and schedule. "enabled" is not in the body; update_cron_job sends that.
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
