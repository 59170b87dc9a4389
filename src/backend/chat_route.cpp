/*
 * Asks the chat API which project a transcript fits and turns the answer into a ProjectRoute, or a
 * route into JSON for output. Sign-in, transport, status and JSON syntax failures are errors, but
 * a well-formed reply with missing or mistyped fields only leaves those fields at their defaults.
 */
#include "backend/chat_route.h"
#include "util/json_optional.h"

#include "backend/auth.h"

namespace tallowmere::backend {

json::OrderedJson project_route_json(const ProjectRoute& route) {
  // The ordered type keeps the keys in the sequence they are set, and a route without a project
  // still has its key, with null.
  json::OrderedJson out = json::OrderedJson::object();
  out["suggestedProjectId"] = json::or_null(route.suggested_project_id);
  out["confidence"] = route.confidence;
  out["reason"] = route.reason;
  return out;
}

std::expected<ProjectRoute, BackendError> route_project(BackendClient& client, std::string_view transcript,
                                                        std::string_view current_thread_id,
                                                        const json::Json& projects) {
  auto url = join_chat_url(client.config.chat_api_base, "v1/route-project");
  if (!url) return std::unexpected(std::move(url.error()));
  (void)ensure_fresh_tokens(client);
  auto token = read_secret(*client.store, "id_token");
  if (!token) return std::unexpected(BackendError::not_signed_in());

  json::Json body = json::Json::object();
  body["transcript"] = transcript;
  body["current_thread_id"] = current_thread_id;
  body["projects"] = projects;
  // Routing is a suggestion: one request, never repeated.
  auto sent = client.http->send(json_body(bearer_auth(http_request(Method::Post, *url), *token), body));
  if (!sent) return std::unexpected(BackendError::from_transport(std::move(sent.error())));
  if (sent->status < 200 || sent->status > 299) {
    std::optional<std::string> text;
    // The body is a result of its own and can fail after the status has arrived. With an error
    // status that failure is dropped and the status reported; with a 2xx it becomes a transport
    // error.
    if (sent->body) text = std::move(*sent->body);
    return std::unexpected(BackendError::http(sent->status, std::move(text)));
  }
  if (!sent->body) return std::unexpected(BackendError::from_transport(std::move(sent->body.error())));
  auto parsed = json::parse_strict(*sent->body);
  if (!parsed) {
    // The HTTP client's own wording for a body that is not the JSON expected.
    return std::unexpected(BackendError::other("error decoding response body for url (" + *url + ")"));
  }

  ProjectRoute route;
  if (parsed->is_object()) {
    if (auto id = parsed->find("suggested_project_id"); id != parsed->end() && id->is_string()) {
      // An empty id counts as no suggestion, just like null or a missing field.
      if (!id->get_ref<const std::string&>().empty()) route.suggested_project_id = id->get<std::string>();
    }
    if (auto confidence = parsed->find("confidence"); confidence != parsed->end() && confidence->is_number()) {
      route.confidence = confidence->get<double>();
    }
    if (auto reason = parsed->find("reason"); reason != parsed->end() && reason->is_string()) {
      route.reason = reason->get<std::string>();
    }
  }
  return route;
}

}  // namespace tallowmere::backend
