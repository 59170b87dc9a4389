#include "cards/skills.h"

#include <fmt/format.h>

#include "backend/chat.h"
#include "backend/retry.h"
#include "cards/card.h"
#include "util/text.h"
#include "util/uuid.h"

namespace tallowmere::cards {
namespace {

using backend::BackendError;
using backend::Method;

// Both calls: the chat API's token, then up to three attempts. A 409 is not
// a retryable status, so the skill limit ends the call after one request.
std::expected<void, BackendError> send_skill(backend::BackendClient& client, Method method, const std::string& url,
                                             const json::Json& body) {
  auto token = backend::chat_api_token(client);
  if (!token) return std::unexpected(std::move(token.error()));
  auto reply = backend::send_attempts(client, backend::k_retry_attempts, [&] {
    return backend::json_body(backend::bearer_auth(backend::http_request(method, url), *token), body);
  });
  if (!reply) return std::unexpected(std::move(reply.error()));
  return {};
}

}  // namespace

SkillInput new_skill_record(const backend::BackendClient& client, std::string name, std::string description,
                            std::string instructions, std::vector<std::string> triggers,
                            std::optional<std::string> created_from_session_id) {
  SkillInput skill;
  skill.id = uuid_v4(*client.rng);
  skill.name = std::move(name);
  skill.description = std::move(description);
  skill.instructions = std::move(instructions);
  skill.triggers = std::move(triggers);
  skill.created_at = now_iso8601_millis(client);
  skill.updated_at = skill.created_at;
  skill.created_from_session_id = std::move(created_from_session_id);
  return skill;
}

std::expected<void, BackendError> create_skill_remote(backend::BackendClient& client, const SkillInput& skill) {
  auto url = backend::join_chat_url(client.config.chat_api_base, "chat/skills");
  if (!url) return std::unexpected(std::move(url.error()));
  json::Json body = json::Json::object();
  body["id"] = skill.id;
  body["name"] = skill.name;
  body["description"] = skill.description;
  body["instructions"] = skill.instructions;
  body["triggers"] = skill.triggers;
  body["created_at"] = skill.created_at;
  body["updated_at"] = skill.updated_at;
  if (skill.created_from_session_id) body["created_from_session_id"] = *skill.created_from_session_id;
  return send_skill(client, Method::Post, *url, body);
}

std::expected<void, BackendError> update_skill_remote(backend::BackendClient& client, const SkillInput& skill) {
  if (trim_white_space(skill.id).empty()) return std::unexpected(BackendError::decode("skill id required for update"));
  auto url = backend::join_chat_url(client.config.chat_api_base,
                                    fmt::format("chat/skills/{}", backend::chat_path_segment(skill.id)));
  if (!url) return std::unexpected(std::move(url.error()));
  json::Json body = json::Json::object();
  body["name"] = skill.name;
  body["description"] = skill.description;
  body["instructions"] = skill.instructions;
  body["triggers"] = skill.triggers;
  body["updated_at"] = skill.updated_at;
  return send_skill(client, Method::Patch, *url, body);
}

}  // namespace tallowmere::cards
