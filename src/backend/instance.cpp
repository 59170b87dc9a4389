/*
 * Turns the service's instance JSON into an InstanceInfo and back into the JSON the UI receives,
 * with one table of state texts serving both directions. Fetching joins the URL, sends a GET with
 * the ID token, decodes the reply and records the state in the client. Provisioning sends a single
 * POST, checks its reply and then goes through the same fetch, so its result is also decoded and
 * recorded there. Failures come back as values at the step where they occur, and the later steps
 * do not run.
 */
#include "backend/instance.h"

#include <array>

#include "backend/auth.h"
#include "backend/call.h"
#include "backend/retry.h"
#include "util/json_optional.h"

namespace tallowmere::backend {

namespace {

// Indexed by the numeric value of InstanceStatus, so the order here must match the enum's.
// "unknown" has to stay last, because the reverse lookup leaves out the last entry.
constexpr std::array<std::string_view, 13> k_status_texts = {
    "created",       "provisioning", "running",    "failed",     "stopped",  "deleted", "asleep",
    "waking",        "deep_sleeping", "deep_asleep", "waitlisted", "admitted", "unknown",
};

}  // namespace

std::string_view instance_status_str(InstanceStatus status) {
  const auto index = static_cast<std::size_t>(status);
  // A value past the table, such as 13, yields "unknown" instead of reading out of bounds.
  return index < k_status_texts.size() ? k_status_texts[index] : std::string_view("unknown");
}

InstanceStatus instance_status_from_wire(std::string_view text) {
  // Compares indexes 0 to 11; "unknown" at 12 needs no match, since the fallthrough returns
  // Unknown for it anyway.
  for (std::size_t i = 0; i + 1 < k_status_texts.size(); ++i) {
    if (k_status_texts[i] == text) return static_cast<InstanceStatus>(i);
  }
  return InstanceStatus::Unknown;
}

std::expected<InstanceInfo, std::string> decode_instance(std::string_view body) {
  auto parsed = json::parse_strict(body);
  if (!parsed) return std::unexpected(std::move(parsed.error()));
  json::RecordReader reader(*parsed);
  auto status = reader.required<std::string>("status");
  InstanceInfo info;
  info.customer_id = reader.required<std::string>("customerId");
  info.instance_id = reader.optional<std::string>("instanceId");
  info.connection_host = reader.optional<std::string>("connectionHost");
  info.last_error = reader.optional<std::string>("lastError");
  info.waitlist_position = reader.optional<std::uint32_t>("waitlistPosition");
  info.waitlist_total = reader.optional<std::uint32_t>("waitlistTotal");
  info.waitlist_joined_at = reader.optional<std::string>("waitlistJoinedAt");
  info.admit_expires_at = reader.optional<std::string>("admitExpiresAt");
  // The reader gathers failures while the fields are read, so nothing in info may be used before
  // this check.
  if (!reader.ok()) return std::unexpected(reader.error());
  // A state text that is not in the table still decodes, as Unknown; only a failed read of
  // "status" is an error.
  info.status = instance_status_from_wire(status);
  return info;
}

std::expected<InstanceInfo, BackendError> fetch_instance(BackendClient& client, bool wake) {
  auto url = join_service_url(client.config.api_base, wake ? "/instance/me?wake=1" : "/instance/me");
  if (!url) return std::unexpected(std::move(url.error()));
  auto reply = get_with_bearer(client, *url, StoredTokens::id_token);
  if (!reply) return std::unexpected(std::move(reply.error()));
  auto info = decoded(decode_instance(reply->body));
  if (!info) return info;
  // Reached only after a successful decode, so a failed fetch leaves the last recorded state and
  // instant as they were.
  client.record_instance_fetch(info->status, client.clock->instant());
  return std::move(*info);
}

std::expected<InstanceInfo, BackendError> provision_instance(BackendClient& client) {
  auto url = join_service_url(client.config.api_base, "/provision");
  if (!url) return std::unexpected(std::move(url.error()));
  auto token = call_bearer_token(client, StoredTokens::id_token);
  if (!token) return std::unexpected(std::move(token.error()));

  // Provisioning starts work on the service: sent once, never repeated, on
  // a connection of its own so that libcurl cannot repeat it either.
  auto request = bearer_auth(http_request(Method::Post, *url), *token);
  request.fresh_connection = true;
  auto sent = client.http->send(request);
  if (!sent) return std::unexpected(BackendError::from_transport(std::move(sent.error())));
  if (sent->status == 402) return std::unexpected(BackendError::subscription_required());
  // A body that broke off counts as empty: an error status is still reported, without its text,
  // while a 2xx status ends as a decode error below.
  std::string text = sent->body ? std::move(*sent->body) : std::string();
  if (sent->status < 200 || sent->status > 299) return std::unexpected(BackendError::http(sent->status, std::move(text)));

  auto parsed = json::parse_strict(text);
  if (!parsed) return std::unexpected(BackendError::decode(std::move(parsed.error())));
  // The values are dropped; the reads only check the reply's shape, and the state returned comes
  // from the fetch below.
  json::RecordReader reader(*parsed);
  (void)reader.optional<std::string>("jobId");
  (void)reader.optional<std::string>("message");
  (void)reader.required<std::string>("status");
  (void)reader.optional<std::uint32_t>("waitlistPosition");
  (void)reader.optional<std::uint32_t>("waitlistTotal");
  (void)reader.optional<std::string>("waitlistJoinedAt");
  if (!reader.ok()) return std::unexpected(BackendError::decode(reader.error()));

  // An error from here on does not mean that provisioning was refused: the POST has already
  // succeeded.
  return fetch_instance(client, false);
}

void remember_connection_host(BackendClient& client, const InstanceInfo& info) {
  if (info.connection_host && !info.connection_host->empty()) set_connection_host(client, *info.connection_host);
}

json::OrderedJson instance_reply_json(const InstanceInfo& info) {
  json::OrderedJson out = json::OrderedJson::object();
  out["customerId"] = info.customer_id;
  // Written from the enum, so a wire text that was not recognized reaches the UI as "unknown".
  out["status"] = instance_status_str(info.status);
  out["connectionHost"] = json::or_null(info.connection_host);
  out["instanceId"] = json::or_null(info.instance_id);
  out["lastError"] = json::or_null(info.last_error);
  out["waitlistPosition"] = json::or_null(info.waitlist_position);
  out["waitlistTotal"] = json::or_null(info.waitlist_total);
  out["waitlistJoinedAt"] = json::or_null(info.waitlist_joined_at);
  out["admitExpiresAt"] = json::or_null(info.admit_expires_at);
  return out;
}

std::string instance_command_error(const BackendError& error) {
  if (error.kind == BackendError::Kind::SubscriptionRequired) return "subscription_required";
  return backend_error_to_string(error);
}

}  // namespace tallowmere::backend
