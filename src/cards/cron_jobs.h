// Scheduled jobs on the service: the one internal endpoint
// "/v1/internal/cron-job" on the contacts API base.
#pragma once

#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "backend/mod.h"
#include "util/json.h"

namespace tallowmere::cards {

// Creates a job and answers its id. At most two requests: the second goes
// out at once, and only when the first got no reply for a retryable
// transport failure. Any status outside 2xx is final.
std::expected<std::string, backend::BackendError> create_cron_job(backend::BackendClient& client, std::string_view name,
                                                                  std::string_view cron_expr, std::string_view timezone,
                                                                  std::string_view prompt, bool enabled);
// Redefines an existing job, with the retry of post_service_json_with_retry.
std::expected<void, backend::BackendError> update_cron_job_definition(backend::BackendClient& client,
                                                                      std::string_view job_id, std::string_view name,
                                                                      std::string_view cron_expr,
                                                                      std::string_view timezone,
                                                                      std::string_view prompt);

// One job as the service lists it. Time and status texts are carried
// through unread.
struct CronJobWire {
  std::string job_id;
  std::string name;
  std::string cron_expr;
  std::string timezone;
  std::string prompt;
  bool enabled = false;
  std::string session_id;
  std::optional<std::string> last_run_at;
  std::optional<std::string> last_status;
  std::optional<std::string> last_run_result;
  std::optional<std::string> last_run_error;
  std::string created_at;
  bool featured = false;
  std::optional<std::string> run_kind;
  std::optional<std::string> next_fire_at;
  bool customized = false;  // true only when the service said true
};

// The job with its keys in declared order, absent texts as null.
json::OrderedJson cron_job_json(const CronJobWire& job);
// One element of a "jobs" array; nothing when it is unreadable.
std::optional<CronJobWire> read_cron_job(const json::Json& value);

// The user's jobs in the service's order. An element that cannot be read
// (a missing or mistyped field, a key given twice) is skipped; a reply
// without a "jobs" array is Decode "missing jobs array".
std::expected<std::vector<CronJobWire>, backend::BackendError> list_cron_jobs(backend::BackendClient& client);
// {"action":"update","job_id","enabled"}: switches a job on or off.
std::expected<void, backend::BackendError> update_cron_job(backend::BackendClient& client, std::string_view job_id,
                                                           bool enabled);
std::expected<void, backend::BackendError> delete_cron_job(backend::BackendClient& client, std::string_view job_id);
// {"action":"reset","job_id","timezone"}: back to the service's default.
std::expected<void, backend::BackendError> reset_cron_job(backend::BackendClient& client, std::string_view job_id,
                                                          std::string_view timezone);
std::expected<void, backend::BackendError> run_cron_job_now(backend::BackendClient& client, std::string_view job_id);

// POST of a JSON body to a path of the contacts API base with the given
// bearer token, up to three attempts; the reply as JSON (an empty object for
// an empty body). Error bodies are kept to their first 512 characters.
std::expected<json::Json, backend::BackendError> post_service_json_with_retry(backend::BackendClient& client,
                                                                              std::string_view path,
                                                                              const std::string& token,
                                                                              const json::Json& body);

}  // namespace tallowmere::cards
