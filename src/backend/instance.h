// The user's assistant instance on the service: reading its state (with an
// optional wake), provisioning it, and remembering the host the chat stream
// connects to.
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include "backend/mod.h"
#include "util/json.h"

namespace tallowmere::backend {

// The wire text of a state ("running", "deep_asleep", ..., "unknown").
std::string_view instance_status_str(InstanceStatus status);
// Exact, case-sensitive; any other text is Unknown.
InstanceStatus instance_status_from_wire(std::string_view text);

struct InstanceInfo {
  std::string customer_id;
  InstanceStatus status = InstanceStatus::Unknown;
  std::optional<std::string> connection_host;
  std::optional<std::string> instance_id;
  std::optional<std::string> last_error;
  std::optional<std::string> waitlist_joined_at;
  std::optional<std::string> admit_expires_at;
  std::optional<std::uint32_t> waitlist_position;
  std::optional<std::uint32_t> waitlist_total;
};

// Decodes the object of "/instance/me" (camelCase keys only).
std::expected<InstanceInfo, std::string> decode_instance(std::string_view body);

// GET "/instance/me" (or "/instance/me?wake=1") with the ID token, 3
// attempts. A success records the state and the instant in the client.
std::expected<InstanceInfo, BackendError> fetch_instance(BackendClient& client, bool wake);

// POST "/provision" once (402: SubscriptionRequired), then the instance as
// read afterwards.
std::expected<InstanceInfo, BackendError> provision_instance(BackendClient& client);

// Stores the instance's host when it reports a non-empty one; never clears.
void remember_connection_host(BackendClient& client, const InstanceInfo& info);

// The instance object the UI receives, keys in declaration order.
json::OrderedJson instance_reply_json(const InstanceInfo& info);

// "subscription_required" for SubscriptionRequired, else the display text.
std::string instance_command_error(const BackendError& error);

}  // namespace tallowmere::backend
