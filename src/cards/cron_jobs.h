// Scheduled jobs on the service: the one internal endpoint
// "/v1/internal/cron-job" on the contacts API base.
#pragma once

#include <expected>
#include <string>
#include <string_view>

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

// POST of a JSON body to a path of the contacts API base with the given
// bearer token, up to three attempts; the reply as JSON (an empty object for
// an empty body). Error bodies are kept to their first 512 characters.
std::expected<json::Json, backend::BackendError> post_service_json_with_retry(backend::BackendClient& client,
                                                                              std::string_view path,
                                                                              const std::string& token,
                                                                              const json::Json& body);

}  // namespace tallowmere::cards
