// Asking the chat service which of the user's projects a transcript
// belongs to.
#pragma once

#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include "backend/mod.h"
#include "util/json.h"

namespace tallowmere::backend {

struct ProjectRoute {
  std::optional<std::string> suggested_project_id;
  double confidence = 0;
  std::string reason;
};
// {"suggestedProjectId","confidence","reason"}.
json::OrderedJson project_route_json(const ProjectRoute& route);

// POST "v1/route-project" on the chat base with the ID token, sent once.
// `projects` is forwarded unchanged.
std::expected<ProjectRoute, BackendError> route_project(BackendClient& client, std::string_view transcript,
                                                        std::string_view current_thread_id,
                                                        const json::Json& projects);

}  // namespace tallowmere::backend
