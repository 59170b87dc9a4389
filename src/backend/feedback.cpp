/*
 * Files a feedback report with the contacts service and supplies the kind and version texts that
 * go into it. submit_feedback settles the URL first and the bearer token second, and returns the
 * first error before anything is sent. The e-mail address comes from the stored ID token, not from
 * the caller.
 */
#include "backend/feedback.h"

#include <sys/utsname.h>

#include "backend/auth.h"
#include "backend/call.h"
#include "build_endpoints.h"

namespace tallowmere::backend {

std::optional<FeedbackKind> parse_feedback_kind(std::string_view text) {
  if (text == "bug") return FeedbackKind::Bug;
  if (text == "feature") return FeedbackKind::Feature;
  if (text == "question") return FeedbackKind::Question;
  return std::nullopt;
}

std::string_view feedback_kind_str(FeedbackKind kind) {
  switch (kind) {
    case FeedbackKind::Bug: return "bug";
    case FeedbackKind::Feature: return "feature";
    case FeedbackKind::Question: return "question";
  }
  // Reached only by a value outside the three enumerators, such as one cast from an integer.
  return "bug";
}

std::string app_version() { return std::string(build::k_app_version); }

std::string os_version() {
  struct utsname name {};
  // An empty release also gives plain "Linux", so the text never ends in a blank.
  if (uname(&name) != 0 || name.release[0] == '\0') return "Linux";
  return std::string("Linux ") + name.release;
}

std::expected<void, BackendError> submit_feedback(BackendClient& client, FeedbackKind kind, std::string_view title,
                                                  std::string_view message) {
  auto url = join_service_url(client.config.contacts_api_base, "/v1/feedback");
  if (!url) return std::unexpected(std::move(url.error()));
  auto token = call_bearer_token(client, StoredTokens::access_token);
  if (!token) return std::unexpected(std::move(token.error()));

  // Built key by key: written in ascending key order.
  json::Json body = json::Json::object();
  body["kind"] = feedback_kind_str(kind);
  body["title"] = title;
  body["message"] = message;
  body["app_version"] = app_version();
  body["os_version"] = os_version();
  // Missing claims or an empty address are no error: from_email is left out and the report still
  // goes.
  if (auto claims = id_token_claims(*client.store); claims && claims->email && !claims->email->empty()) {
    body["from_email"] = *claims->email;
  }

  // A report is sent once whatever happens, so it is never filed twice.
  auto reply = send_attempts(client, 1, [&] { return json_body(bearer_auth(http_request(Method::Post, *url), *token), body); });
  // The reply's content is dropped; the caller learns only of success or the error.
  if (!reply) return std::unexpected(std::move(reply.error()));
  return {};
}

}  // namespace tallowmere::backend
