// Skills stored on the service: a fresh record, its creation and its update
// through the chat API. No local state.
#pragma once

#include <cstdint>
#include <expected>
#include <string_view>
#include <optional>
#include <string>
#include <vector>

#include "backend/mod.h"
#include "util/json.h"

namespace tallowmere::cards {

struct SkillInput {
  std::string id;
  std::string name;
  std::string description;
  std::string instructions;
  std::vector<std::string> triggers;
  std::string created_at;
  std::string updated_at;
  std::optional<std::string> created_from_session_id;
};

// A skill as the service lists it, with its defaults applied (no triggers:
// empty; no use count: 0).
struct SkillRow {
  std::string id;
  std::string name;
  std::string description;
  std::string instructions;
  std::vector<std::string> triggers;
  std::uint32_t use_count = 0;
  std::optional<std::string> last_used_at;
  std::string created_at;
  std::string updated_at;
  std::optional<std::string> created_from_session_id;
};

// {id, name, description, instructions, triggers, useCount, lastUsedAt,
// createdAt, updatedAt, createdFromSessionId}, every key present.
json::OrderedJson skill_row_json(const SkillRow& row);
// One element of a "skills" array; nothing when it breaks the record's rules.
std::optional<SkillRow> read_skill_row(const json::Json& value);

// GET "chat/skills": the rows in the service's order; an invalid row is
// dropped alone. A reply without a "skills" array is Decode "missing skills
// array".
std::expected<std::vector<SkillRow>, backend::BackendError> list_skills_remote(backend::BackendClient& client);
// DELETE "chat/skills/{id}"; a 404 counts as deleted. A blank id is Decode
// "skill id required for delete", and nothing is sent.
std::expected<void, backend::BackendError> delete_skill_remote(backend::BackendClient& client, std::string_view id);

// What the chat API distils from a conversation for a skill card.
struct DistilledSkill {
  std::string name;
  std::string description;
  std::string instructions;
  std::vector<std::string> triggers;
};
// POST "chat/skills/distill" {"session_id", "anchor_message_id" when known}.
std::expected<DistilledSkill, backend::BackendError> distill_skill_remote(backend::BackendClient& client,
                                                                          std::string_view session_id,
                                                                          const std::optional<std::string>& anchor);

// A new UUID v4 id; created and updated at one reading of the clock.
SkillInput new_skill_record(const backend::BackendClient& client, std::string name, std::string description,
                            std::string instructions, std::vector<std::string> triggers,
                            std::optional<std::string> created_from_session_id);

// POST "chat/skills". A 409 (the account's skill limit) is final at once;
// other retryable failures are tried up to three times in all.
std::expected<void, backend::BackendError> create_skill_remote(backend::BackendClient& client,
                                                               const SkillInput& skill);
// PATCH "chat/skills/{id}" with the name, description, instructions,
// triggers and updated time. An id that is blank is Decode "skill id
// required for update", and nothing is sent.
std::expected<void, backend::BackendError> update_skill_remote(backend::BackendClient& client,
                                                               const SkillInput& skill);

}  // namespace tallowmere::cards
