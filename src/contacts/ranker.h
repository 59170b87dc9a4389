// The ranker: scores the candidates the resolver collected for one name on
// one channel and decides between one contact, a short list to choose
// from, or nothing. Pure: no storage, no side effects.
#pragma once

#include <cstdint>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "contacts/records.h"
#include "util/json.h"

namespace tallowmere::contacts {

enum class ContactCategory : std::uint8_t { Personal, Work, Family, Unknown };

// Trimmed and lower-cased, then exactly "personal", "work", "family" or
// "unknown"; anything else (or nothing) is none.
std::optional<ContactCategory> parse_contact_category(const std::optional<std::string>& text);

struct ResolveCandidate {
  ContactRecord contact;
  std::vector<std::string> context_hints;
  std::int64_t confirm_count = 0;
  std::int64_t reject_count = 0;
  std::int64_t last_used_at = 0;  // 0: never used
  std::int64_t first_used_at = 0;
};

struct ScoredCandidate {
  ResolveCandidate candidate;
  std::string hint;
  double score = 0;
};

struct ResolvedContact {
  std::string id;
  std::string display_name;
  std::optional<std::string> imessage_address;
  std::optional<std::string> slack_user_id;
  std::optional<std::string> slack_team_id;
  std::optional<std::string> gmail_address;
  std::optional<std::string> category;
  std::optional<std::string> role;
  double confidence = 0;
  std::string hint;
};

struct Resolved {
  ResolvedContact contact;
};
struct NeedsDisambiguation {
  std::vector<ResolvedContact> contacts;  // two or three, best first
};
struct NotFound {};
using ResolveOutcome = std::variant<Resolved, NeedsDisambiguation, NotFound>;

json::OrderedJson resolved_contact_json(const ResolvedContact& contact);
// {"kind": "resolved"|"needsDisambiguation"|"notFound", "contacts": ...}
json::OrderedJson resolve_outcome_json(const ResolveOutcome& outcome);

// Confidence = score / 2, clamped to [0, 1].
ResolvedContact contact_to_resolved(const ScoredCandidate& scored);

// The score and hint of one candidate.
ScoredCandidate score_candidate(const ResolveCandidate& candidate, std::string_view lowered_query,
                                std::string_view channel, const std::set<std::string>& recent_ids,
                                std::optional<ContactCategory> category, std::int64_t now);

ResolveOutcome contact_ranker(const std::vector<ResolveCandidate>& candidates, std::string_view query,
                              std::string_view channel, const std::set<std::string>& recent_ids,
                              std::optional<ContactCategory> category, std::int64_t now);

// The decision over scores already sorted, best first: the indexes chosen
// (one: resolved; two or three: a choice; none: not found).
std::vector<std::size_t> decide(const std::vector<double>& sorted_scores);

}  // namespace tallowmere::contacts
