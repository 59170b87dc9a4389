// Skills stored on the service: a fresh record, its creation and its update
// through the chat API. No local state.
#pragma once

#include <expected>
#include <optional>
#include <string>
#include <vector>

#include "backend/mod.h"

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
