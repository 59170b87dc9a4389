// Integration accounts: the desktop side of the user's connections to
// outside providers, which the service's integrations API keeps. Status,
// disconnect, primary account and the browser page that starts a
// connection; no state of our own beyond emptying the provider-token caches.
#pragma once

#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include "backend/mod.h"
#include "backend/provider_token.h"
#include "util/json.h"

namespace tallowmere::integrations {

using backend::BackendClient;
using backend::BackendError;
using backend::IntegrationProvider;

// A provider name as a service path segment: trimmed, 1 to 40 characters,
// a lower-case ASCII letter first, then lower-case letters, digits, "_" and
// "-". Nothing when the name breaks the rule.
std::optional<std::string> check_provider_segment(std::string_view provider);
// "unknown provider: {name}" with the name as given.
std::string unknown_provider_text(std::string_view provider);

// GET "/integrations/{p}/status" (retried): the reply parsed as JSON.
std::expected<json::Json, BackendError> fetch_integration_status(BackendClient& client, std::string_view provider);
// DELETE "/integrations/{p}/disconnect[?account=…]" (retried). A Google or
// Microsoft cache is emptied first, whatever the reply.
std::expected<void, BackendError> disconnect_integration(BackendClient& client, std::string_view provider,
                                                         std::optional<std::string_view> account);
// POST "/integrations/{p}/primary" {"account_key"} once; a Google or
// Microsoft cache is emptied after a success.
std::expected<void, BackendError> set_primary_integration(BackendClient& client, std::string_view provider,
                                                          std::string_view account_key);
// "{base}/integrations/{p}/authorize?id_token=…[&connect_id=…][&add_account=1]";
// nothing is sent. A base that is neither https nor plain http on this
// machine is NotConfigured: the page would carry the ID token in the clear.
std::expected<std::string, BackendError> build_authorize_url(BackendClient& client, std::string_view provider,
                                                             std::optional<std::string_view> connect_id,
                                                             bool add_account);

// {provider, connected, displayLabel} of a status document.
json::OrderedJson integration_status_view(IntegrationProvider provider, const json::Json& status);

// The task reply of an integration request: the service's status and its
// body as JSON (null when empty or not JSON), whatever the status.
struct TaskReply {
  std::uint16_t status = 0;
  json::Json body;
};
// "NotConfigured", "NotSignedIn", "InvalidProvider" or "Network(\"…\")".
using IntegrationRequestError = std::string;
std::expected<TaskReply, IntegrationRequestError> external_tasks_assigned(BackendClient& client,
                                                                          std::string_view provider);
std::expected<TaskReply, IntegrationRequestError> external_task_complete(BackendClient& client,
                                                                         std::string_view provider, std::string_view id,
                                                                         std::optional<std::string_view> account);

}  // namespace tallowmere::integrations
