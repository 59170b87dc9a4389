/*
 * Tells Slack ids from typed names and answers Slack questions from the contacts table. The shape
 * tests are pure text checks, while the look-ups trim their input, give up early on blanks and
 * then run one query under the store's lock. That lock is a plain std::mutex, so code inside a
 * with_connection callback must not call another function that takes it. The mention list folds
 * rows and alias counts together in SQL and leaves scoring to mention_candidate_from_row.
 */
#include "contacts/slack_identity.h"

#include "contacts/sqlite.h"
#include "util/text.h"

namespace tallowmere::contacts {

namespace {

constexpr std::int64_t k_recent_seconds = 2591999;  // under 30 days of 86400 s

bool is_ascii_digit_or_upper(char32_t c) { return (c >= '0' && c <= '9') || (c >= 'A' && c <= 'Z'); }

// A stored text answered as stored, when it is not blank.
std::optional<std::string> non_blank(std::optional<std::string> text) {
  if (!text || trim_white_space(*text).empty()) return std::nullopt;
  return text;
}

// Reads columns by position, so the order here must match the SELECT in
// load_slack_mention_candidates. When the id or display name is missing or empty, usable is false
// and the candidate returned is blank.
MentionCandidate mention_candidate_from_row(const Statement& row, std::int64_t now, bool& usable) {
  MentionCandidate candidate;
  auto id = row.text(0);
  auto display = row.text(2);
  usable = id && !id->empty() && display && !display->empty();
  if (!usable) return candidate;
  candidate.slack_user_id = std::move(*id);
  candidate.display_name = std::move(*display);
  candidate.handle = row.text(1);
  candidate.given_name = row.text(3);
  candidate.family_name = row.text(4);
  const std::int64_t confirmations = row.integer(5).value_or(0);
  const std::int64_t rejections = row.integer(6).value_or(0);
  const std::int64_t last_use = row.integer(7).value_or(0);
  // The query gives 0 when no alias exists, so only times from 1 up can earn the bonus. A use
  // exactly 30 days ago (2592000 s) misses it. With 5 confirmations, 2 rejections and a use
  // yesterday, the score is 5 - 2 + 1 = 4.
  const std::int64_t recency = last_use >= 1 && now - last_use <= k_recent_seconds ? 1 : 0;
  candidate.score = static_cast<double>(confirmations) - static_cast<double>(rejections) + static_cast<double>(recency);
  // MAX over the category test is 1 if one of the folded rows is a bot, and NULL when none has a
  // category, which reads as not a bot.
  const auto bot = row.integer(8);
  candidate.is_bot = bot.has_value() && *bot != 0;
  return candidate;
}

}  // namespace

bool looks_like_slack_id(std::string_view text) {
  const std::u32string chars = utf8_to_u32(text);
  // This also guarantees that front() exists below. "U12345678" has nine characters and passes;
  // "U1234567" has eight and does not.
  if (chars.size() <= 8) return false;
  switch (chars.front()) {
    case U'U': case U'W': case U'C': case U'G': case U'D': break;
    default: return false;
  }
  for (std::size_t i = 1; i < chars.size(); ++i) {
    if (!is_ascii_digit_or_upper(chars[i])) return false;
  }
  return true;
}

std::optional<std::string> slack_user_id_of(std::string_view target) {
  const auto trimmed = trim_white_space(target);
  // The empty test must come first, because front() on empty text is undefined. Channel-like ids
  // starting with C, G or D pass looks_like_slack_id but are turned away here.
  if (trimmed.empty() || (trimmed.front() != 'U' && trimmed.front() != 'W') || !looks_like_slack_id(trimmed)) {
    return std::nullopt;
  }
  return std::string(trimmed);
}

bool is_plain_slack_name(std::string_view target) {
  const auto trimmed = trim_white_space(target);
  // Blank text counts as a name; find_slack_user_by_name then answers none for it.
  if (trimmed.empty()) return true;
  if (trimmed.front() == '#') return false;
  return !looks_like_slack_id(trimmed);
}

// The two single-row look-ups order their candidates so that a repeated
// Slack id or name always answers the same row: the most recently updated.
std::optional<std::string> find_slack_team_of_user(ContactStore& store, std::string_view slack_user_id) {
  const auto id = trim_white_space(slack_user_id);
  if (id.empty()) return std::nullopt;
  return store.with_connection([&](sqlite3* db) -> std::optional<std::string> {
    Statement statement(db,
                        "SELECT slack_team_id FROM contacts\n"
                        "WHERE slack_user_id = ?1 AND slack_team_id IS NOT NULL\n"
                        "ORDER BY updated_at DESC, id\n"
                        "LIMIT 1;");
    statement.bind(1, id);
    if (statement.step() != SQLITE_ROW) return std::nullopt;
    return non_blank(statement.text(0));
  });
}

std::optional<std::string> find_slack_user_by_name(ContactStore& store, std::string_view name,
                                                   std::string_view team_id) {
  const auto trimmed_name = trim_white_space(name);
  const auto team = trim_white_space(team_id);
  if (trimmed_name.empty() || team.empty()) return std::nullopt;
  return store.with_connection([&](sqlite3* db) -> std::optional<std::string> {
    Statement statement(db,
                        "SELECT slack_user_id FROM contacts\n"
                        "WHERE slack_team_id = ?1 AND lower(display_name) = lower(?2)\n"
                        "AND slack_user_id IS NOT NULL\n"
                        "ORDER BY updated_at DESC, id\n"
                        "LIMIT 1;");
    statement.bind(1, team).bind(2, trimmed_name);
    if (statement.step() != SQLITE_ROW) return std::nullopt;
    return non_blank(statement.text(0));
  });
}

// Each MAX picks its value separately, so the handle and names of one candidate may come from
// different contact rows. An alias belongs to a single contact, so the join repeats contact rows
// but adds each alias count once.
std::vector<MentionCandidate> load_slack_mention_candidates(ContactStore& store, std::int64_t now,
                                                            const std::optional<std::string>& team_id) {
  return store.with_connection([&](sqlite3* db) {
    std::vector<MentionCandidate> out;
    // Ordered by user id so that the 2000 kept are the same ones each time.
    Statement statement(db,
                        "SELECT c.slack_user_id,\n"
                        "MAX(c.slack_handle), MAX(c.display_name),\n"
                        "MAX(c.given_name), MAX(c.family_name),\n"
                        "COALESCE(SUM(a.confirm_count), 0),\n"
                        "COALESCE(SUM(a.reject_count), 0),\n"
                        "COALESCE(MAX(a.last_used_at), 0),\n"
                        "MAX(c.category = 'bot')\n"
                        "FROM contacts c\n"
                        "LEFT JOIN contact_aliases a\n"
                        "ON a.contact_id = c.id AND a.channel = 'slack'\n"
                        "WHERE c.slack_user_id IS NOT NULL\n"
                        "AND (?1 IS NULL OR c.slack_team_id = ?1)\n"
                        "GROUP BY c.slack_user_id\n"
                        "ORDER BY c.slack_user_id\n"
                        "LIMIT 2000;");
    // An absent team binds NULL, which makes the first half of the OR true and lets every team
    // through.
    statement.bind(1, team_id);
    if (!statement.ok()) return out;
    // An error in mid-read ends the loop like the last row does, and the candidates gathered so
    // far are returned.
    for (int rc = statement.step(); rc == SQLITE_ROW; rc = statement.step()) {
      bool usable = false;
      auto candidate = mention_candidate_from_row(statement, now, usable);
      // The SQL limit applies before this test, so unusable rows count towards the 2000.
      if (usable) out.push_back(std::move(candidate));
    }
    return out;
  });
}

}  // namespace tallowmere::contacts
