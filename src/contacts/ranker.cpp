/*
 * Turns each candidate into a score, a sum of small independent terms, plus a hint text, then
 * picks by comparing scores. contact_ranker drives it: it lower-cases the query once, calls
 * score_candidate per candidate, sorts best first, and hands the bare scores to decide, which
 * answers with indexes into that sorted list. The chosen entries become ResolvedContact values,
 * and the JSON functions write the outcome out. Nothing is kept between calls, and the current
 * time comes in as an argument, so equal inputs give equal results.
 */
#include "contacts/ranker.h"

#include <algorithm>
#include <cmath>

#include <fmt/format.h>

#include "util/json_optional.h"
#include "util/text.h"

namespace tallowmere::contacts {

namespace {

// These limits are in units of the summed score. With no history and no category, an exact name
// match gets 0.25 + 0.5 = 0.75, so it clears the floor but not the 1.2 that lets a leader win over
// close rivals. Changing a weight in score_candidate shifts what these limits mean.
constexpr double k_resolve_above = 1.2;
constexpr double k_resolve_lead = 0.4;
constexpr double k_candidate_floor = 0.5;
constexpr std::size_t k_max_choices = 3;
constexpr std::int64_t k_day = 86400;

// Adds nothing when either side is absent or Unknown, so missing data neither helps nor hurts. A
// match gives 0.5; Personal against Work costs 0.3, and other mismatches, such as Family against
// Work, cost 0.15.
double category_term(std::optional<ContactCategory> requested, const std::optional<std::string>& stored) {
  if (!requested || *requested == ContactCategory::Unknown) return 0;
  const auto own = parse_contact_category(stored);
  if (!own || *own == ContactCategory::Unknown) return 0;
  if (*own == *requested) return 0.5;
  const bool personal_work = (*own == ContactCategory::Personal && *requested == ContactCategory::Work) ||
                             (*own == ContactCategory::Work && *requested == ContactCategory::Personal);
  return personal_work ? -0.3 : -0.15;
}

// The source with its first character upper-cased ("apple" -> "Apple").
std::string capitalised(std::string_view source) {
  if (source.empty()) return {};
  std::size_t first = 1;
  const auto lead = static_cast<unsigned char>(source[0]);
  // The lead byte of a UTF-8 sequence tells its length, so a multi-byte first letter is
  // upper-cased whole instead of being cut in the middle.
  if (lead >= 0xF0) first = 4;
  else if (lead >= 0xE0) first = 3;
  else if (lead >= 0xC0) first = 2;
  // A text that ends inside its first sequence would otherwise claim more bytes than it has.
  first = std::min(first, source.size());
  return to_upper_full(source.substr(0, first)) + std::string(source.substr(first));
}

// The first fact that applies wins: a recent text, then the last use, then the channel's own
// address, then the source.
std::string hint_for(const ResolveCandidate& c, std::string_view channel, bool texted_recently, std::int64_t now) {
  if (texted_recently) return "Texted recently";
  if (c.last_used_at > 0) {
    // A last use later than now counts as zero elapsed time and reads "Used today".
    const std::int64_t d = std::max<std::int64_t>(now - c.last_used_at, 0);
    const std::int64_t days = d / k_day;
    // Days are full 24-hour spans, not calendar days: a use 23 hours ago is still "today", even
    // across midnight.
    if (days == 0) return "Used today";
    if (days == 1) return "Used yesterday";
    // Months are counted as 30 days but start only at day 31, so the text goes from "30d" to "1mo"
    // and never shows "0mo"; 65 days gives "2mo".
    if (d < 31 * k_day) return fmt::format("Used {}d ago", days);
    return fmt::format("Used {}mo ago", d / (30 * k_day));
  }
  const auto& contact = c.contact;
  if (channel == "imessage" && contact.imessage_address) return *contact.imessage_address;
  if ((channel == "calendar" || channel == "gmail") && contact.gmail_address) return *contact.gmail_address;
  if (channel == "slack" && contact.slack_user_id) return "Slack: " + *contact.slack_user_id;
  return capitalised(contact.source);
}

}  // namespace

std::optional<ContactCategory> parse_contact_category(const std::optional<std::string>& text) {
  if (!text) return std::nullopt;
  const auto trimmed = trim_white_space(*text);
  if (trimmed.empty()) return std::nullopt;
  const std::string lowered = to_lower_full(trimmed);
  if (lowered == "personal") return ContactCategory::Personal;
  if (lowered == "work") return ContactCategory::Work;
  if (lowered == "family") return ContactCategory::Family;
  if (lowered == "unknown") return ContactCategory::Unknown;
  // Unrecognised stored text ends up as none, which category_term scores as 0, so an odd value
  // does not exclude a contact.
  return std::nullopt;
}

// The query must already be lower-cased, because it is compared as it stands with the lower-cased
// names.
ScoredCandidate score_candidate(const ResolveCandidate& c, std::string_view q, std::string_view channel,
                                const std::set<std::string>& recent_ids, std::optional<ContactCategory> category,
                                std::int64_t now) {
  // This term shrinks as rejections grow: 0.25 with none, 0.15 after two, and 0.025 from five on,
  // where the 0.9 cap stops it from reaching zero.
  const double rejection =
      0.25 * (1.0 - std::min(static_cast<double>(c.reject_count) / 5.0, 0.9));
  double recency = 0;
  if (c.last_used_at > 0) {
    const std::int64_t d = std::max<std::int64_t>(now - c.last_used_at, 0);
    // Decays exponentially over 30 days: 0.4 for a use just now, about 0.15 after 30 days, about
    // 0.05 after 60.
    recency = 0.4 * std::exp(-static_cast<double>(d) / 86400.0 / 30.0);
  }
  // The logarithm makes each further confirmation count for less: one adds about 0.17, nine about
  // 0.58. The + 1 makes zero confirmations give 0.
  const double confirmation = 0.25 * std::log(static_cast<double>(c.confirm_count) + 1.0);
  double name = 0;
  // A missing given name becomes an empty text, which can equal only an empty query.
  const std::string given = to_lower_full(c.contact.given_name.value_or(""));
  const std::string display = to_lower_full(c.contact.display_name);
  if (given == q || display == q) {
    name = 0.5;
  } else if (display.find(q) != std::string::npos) {
    name = 0.25;
  }
  // The recent ids count only on the imessage channel; the same flag adds 0.3 to the score and
  // takes over the hint.
  const bool texted_recently = channel == "imessage" && recent_ids.contains(c.contact.id);
  const double channel_term = texted_recently ? 0.3 : 0;
  const double score = rejection + recency + confirmation + name + channel_term + category_term(category, c.contact.category);
  return ScoredCandidate{c, hint_for(c, channel, texted_recently, now), score};
}

std::vector<std::size_t> decide(const std::vector<double>& scores) {
  if (scores.empty()) return {};
  const double top = scores[0];
  // A lone candidate is measured against 0, so any top above 1.2 also has the needed lead.
  const double second = scores.size() > 1 ? scores[1] : 0;
  // Both comparisons are strict. Scores 1.5 and 1.0 resolve to the first; 1.5 and 1.2 are too
  // close and go on to the list below.
  if (top > k_resolve_above && top - second > k_resolve_lead) return {0};
  std::vector<std::size_t> chosen;
  for (std::size_t i = 0; i < std::min(scores.size(), k_max_choices); ++i) {
    // As the scores are sorted, the chosen indexes form a run from 0. Scores 0.75 and 0.45 leave
    // just index 0, which contact_ranker then treats as resolved although it is below 1.2.
    if (scores[i] >= k_candidate_floor) chosen.push_back(i);
  }
  return chosen;
}

ResolveOutcome contact_ranker(const std::vector<ResolveCandidate>& candidates, std::string_view query,
                              std::string_view channel, const std::set<std::string>& recent_ids,
                              std::optional<ContactCategory> category, std::int64_t now) {
  if (candidates.empty()) return NotFound{};
  const std::string q = to_lower_full(query);
  std::vector<ScoredCandidate> scored;
  scored.reserve(candidates.size());
  for (const auto& c : candidates) scored.push_back(score_candidate(c, q, channel, recent_ids, category, now));
  // Stable, so candidates with equal scores keep the order in which they were passed in.
  std::stable_sort(scored.begin(), scored.end(),
                   [](const ScoredCandidate& a, const ScoredCandidate& b) { return a.score > b.score; });
  std::vector<double> scores;
  // Built after the sort, so that an index from decide points at the same entry in scored.
  for (const auto& s : scored) scores.push_back(s.score);
  const auto chosen = decide(scores);
  if (chosen.empty()) return NotFound{};
  if (chosen.size() == 1) return Resolved{contact_to_resolved(scored[chosen[0]])};
  NeedsDisambiguation choice;
  for (auto i : chosen) choice.contacts.push_back(contact_to_resolved(scored[i]));
  return choice;
}

ResolvedContact contact_to_resolved(const ScoredCandidate& scored) {
  const auto& c = scored.candidate.contact;
  ResolvedContact out;
  out.id = c.id;
  out.display_name = c.display_name;
  out.imessage_address = c.imessage_address;
  out.slack_user_id = c.slack_user_id;
  out.slack_team_id = c.slack_team_id;
  out.gmail_address = c.gmail_address;
  out.category = c.category;
  out.role = c.role;
  // A score of 1.3 gives 0.65, and 2.0 or more gives 1. The lower bound matters for direct
  // callers, since category penalties can push a score below zero.
  out.confidence = std::clamp(scored.score * 0.5, 0.0, 1.0);
  out.hint = scored.hint;
  return out;
}

json::OrderedJson resolved_contact_json(const ResolvedContact& c) {
  json::OrderedJson out = json::OrderedJson::object();
  out["id"] = c.id;
  out["displayName"] = c.display_name;
  out["imessageAddress"] = json::or_null(c.imessage_address);
  out["slackUserId"] = json::or_null(c.slack_user_id);
  out["slackTeamId"] = json::or_null(c.slack_team_id);
  out["gmailAddress"] = json::or_null(c.gmail_address);
  out["category"] = json::or_null(c.category);
  out["role"] = json::or_null(c.role);
  out["confidence"] = c.confidence;
  out["hint"] = c.hint;
  return out;
}

// The shape of "contacts" depends on the kind: a single object when resolved, an array for a
// choice, and no such key when nothing was found.
json::OrderedJson resolve_outcome_json(const ResolveOutcome& outcome) {
  json::OrderedJson out = json::OrderedJson::object();
  if (const auto* resolved = std::get_if<Resolved>(&outcome)) {
    out["kind"] = "resolved";
    out["contacts"] = resolved_contact_json(resolved->contact);
  } else if (const auto* choice = std::get_if<NeedsDisambiguation>(&outcome)) {
    out["kind"] = "needsDisambiguation";
    json::OrderedJson list = json::OrderedJson::array();
    for (const auto& c : choice->contacts) list.push_back(resolved_contact_json(c));
    out["contacts"] = std::move(list);
  } else {
    out["kind"] = "notFound";
  }
  return out;
}

}  // namespace tallowmere::contacts
