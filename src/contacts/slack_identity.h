// What sending and tagging Slack texts ask of the contact book: which team a
// Slack user belongs to, who in a team carries a name, which Slack people
// are candidates for mentions, and the shape tests for Slack ids.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "contacts/store.h"

namespace tallowmere::contacts {

// One Slack identity of the contact book (all contact rows sharing one
// Slack user id, folded together).
struct MentionCandidate {
  std::string slack_user_id;  // not empty
  std::string display_name;   // not empty
  std::optional<std::string> handle;
  std::optional<std::string> given_name;
  std::optional<std::string> family_name;
  // Confirmations minus rejections of the Slack aliases, plus 1 when one of
  // them was used within the last 30 days.
  double score = 0;
  bool is_bot = false;
};

// More than 8 characters, the first one of U W C G D, the rest ASCII digits
// or upper-case letters. Tests the text as given (callers trim).
bool looks_like_slack_id(std::string_view text);
// The trimmed target when it is a user id (U or W), else none.
std::optional<std::string> slack_user_id_of(std::string_view target);
// A name as a person typed it: not a "#channel" and not a Slack id.
bool is_plain_slack_name(std::string_view target);

// The Slack team of a user, as stored; none when unknown or blank.
std::optional<std::string> find_slack_team_of_user(ContactStore& store, std::string_view slack_user_id);
// The user id in `team_id` whose display name equals `name` (ASCII letters
// compared without case); none for a blank name or team.
std::optional<std::string> find_slack_user_by_name(ContactStore& store, std::string_view name,
                                                   std::string_view team_id);
// At most 2000 candidates, of one team or (none) of every team. `now` is in
// Unix seconds and decides the recency bonus.
std::vector<MentionCandidate> load_slack_mention_candidates(ContactStore& store, std::int64_t now,
                                                            const std::optional<std::string>& team_id);

}  // namespace tallowmere::contacts
