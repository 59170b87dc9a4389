/*
 * Asks the contacts API to rebuild the voice profile, or to set one override across the channel
 * and category pairs. Both operations go through post, which works out the URL and token anew on
 * each call and then sends with retry. The rebuild decodes a summary from its reply, while the
 * override looks only at whether the sends succeeded.
 */
#include "catchup/voice_profile.h"

#include <array>
#include <optional>

#include "backend/call.h"
#include "backend/retry.h"
#include "util/json_record.h"
#include "util/text.h"

namespace tallowmere::catchup {
namespace {

using backend::BackendError;
using json::FieldSchema;
using json::FieldType;
using json::Presence;
using json::RecordSchema;

// Both arrays drive the nested loops in set_voice_override: their sizes give the number of
// requests, 2 x 4 = 8, and their order decides which failure counts as the first.
constexpr std::array<std::string_view, 2> k_channels = {"gmail", "slack"};
constexpr std::array<std::string_view, 4> k_categories = {"work", "personal", "family", "unknown"};

constexpr FieldSchema k_bucket_fields[] = {
    {"channel", FieldType::String, Presence::Required},
    {"category", FieldType::String, Presence::Required},
    {"sampleCount", FieldType::UInt64, Presence::Required},
};
constexpr RecordSchema k_bucket{k_bucket_fields, "VoiceBuildBucket"};
constexpr FieldSchema k_summary_fields[] = {
    {"ok", FieldType::Bool, Presence::Required},
    {"built", FieldType::RecordList, Presence::Required, &k_bucket},
};
constexpr RecordSchema k_summary{k_summary_fields, "VoiceBuildSummary"};

// One POST of `body` to the contacts API with the access token and the
// common retry.
std::expected<backend::SuccessReply, BackendError> post(backend::BackendClient& client, std::string_view path,
                                                        const json::Json& body) {
  // The base URL is settled before the token, so a configuration error is returned without asking
  // for one.
  auto base = backend::configured_base_url(client.config.contacts_api_base);
  if (!base) return std::unexpected(std::move(base.error()));
  const std::string url = *base + std::string(path);
  auto token = backend::call_bearer_token(client, "access_token");
  if (!token) return std::unexpected(std::move(token.error()));
  // The callback builds a fresh request for each attempt from the same url, token and body, which
  // must outlive send_attempts; as locals and a caller's reference they do.
  return backend::send_attempts(client, backend::k_retry_attempts, [&] {
    return backend::json_body(backend::bearer_auth(backend::http_request(backend::Method::Post, url), *token), body);
  });
}

}  // namespace

std::expected<json::OrderedJson, BackendError> rebuild_voice_profile(backend::BackendClient& client) {
  auto reply = post(client, "/v1/voice/build", json::Json::object());
  if (!reply) return std::unexpected(std::move(reply.error()));
  return backend::decoded(json::read_record_text(reply->body, k_summary));
}

std::expected<void, BackendError> set_voice_override(backend::BackendClient& client, std::string_view key,
                                                     bool value) {
  // Trimming serves this test alone. A key such as " tone " passes and is sent with its spaces.
  if (trim_white_space(key).empty()) return std::unexpected(BackendError::other(std::string(k_override_key_empty)));
  std::optional<BackendError> first_failure;
  for (std::string_view channel : k_channels) {
    for (std::string_view category : k_categories) {
      json::Json overrides = json::Json::object();
      overrides[std::string(key)] = value;  // as the UI named it: the service matches it exactly
      // One request covers one bucket, so the override is not applied as a unit: if the third
      // request fails, the two before it stay set and the remaining five are still sent.
      json::Json body = {{"action", "set_overrides"},
                         {"category", category},
                         {"channel", channel},
                         {"overrides", std::move(overrides)}};
      auto sent = post(client, "/v1/voice/profile", body);
      // Later errors are discarded. If (gmail, family) and (slack, work) both fail, the caller
      // sees the one from (gmail, family).
      if (!sent && !first_failure) first_failure = std::move(sent.error());
    }
  }
  if (first_failure) return std::unexpected(std::move(*first_failure));
  return {};
}

}  // namespace tallowmere::catchup
