// The ranker's formula, its decision edges and its hints, from the values a
// reader of the rules can work out by hand.
#include <gtest/gtest.h>

#include <cmath>

#include "contacts/ranker.h"
#include "contacts_fixture.h"
#include "util/json.h"
#include "util/text.h"

namespace tallowmere::test {
namespace {

using contacts::ContactCategory;
using contacts::ResolveCandidate;

// Checks the contact ranker from the score of one candidate up to the finished JSON outcome.
// Scoring turns history, name match, channel and category into a number and a hint; the decision
// step then picks positions from the sorted scores, and the outcome is resolved, a choice of at
// most three, or not found. Every call that depends on time receives this fixed moment in seconds,
// so ages and expected values do not depend on the real clock.
constexpr std::int64_t k_now = 1'800'000'000;
constexpr std::int64_t k_day = 86400;

struct ScoreCase {
  const char* what;
  ResolveCandidate candidate;
  const char* query;
  const char* channel;
  std::optional<ContactCategory> category;
  // Worked out by hand from the separate terms, so a changed weight in the ranker shows up in the
  // rows that use that term.
  double score;
};

// A last use of 0 means never used and adds no recency, whereas a use at k_now adds the full 0.4.
ResolveCandidate with_history(contacts::ContactRecord contact, std::int64_t confirms, std::int64_t rejects,
                              std::int64_t last_used) {
  ResolveCandidate c{std::move(contact)};
  c.confirm_count = confirms;
  c.reject_count = rejects;
  c.last_used_at = last_used;
  return c;
}

// The name shares nothing with the query "nobody" used in the category rows, so only the category
// moves the score away from the base of 0.25.
contacts::ContactRecord categorised(std::string category) {
  auto r = person("c", "Zed Q", "Zed", "Q");
  r.category = std::move(category);
  return r;
}

// Every candidate starts at 0.25. A matching given name or an equal display name adds 0.5, and a
// name that merely contains the query adds 0.25. These do not add up: "john" is both the given
// name and part of "John Smith", yet scores 0.75. Recency adds 0.4 and fades to 0.4 * exp(-1),
// about 0.147, after thirty days. Categories add 0.5 when equal and subtract 0.3 or 0.15 for the
// two mismatches shown, so a score can fall below zero.
TEST(ContactRanker, ScoresFollowEachTerm) {
  // About 0.173. The "john" row thus comes to 0.25 + 0.4 + 0.173 + 0.5 = 1.323, and the "jj" row,
  // without a name match, to 0.823.
  const double one_confirmation = 0.25 * std::log(2.0);
  const ScoreCase cases[] = {
      {"given name, no history", {person("a", "John Smith", "John")}, "john", "any", {}, 0.75},
      {"given name, confirmed once today", with_history(person("a", "John Smith", "John"), 1, 0, k_now), "john",
       "any", {}, 0.25 + 0.4 + one_confirmation + 0.5},
      {"nickname alias only, confirmed once today", with_history(person("a", "John Smith", "John"), 1, 0, k_now),
       "jj", "any", {}, 0.25 + 0.4 + one_confirmation},
      {"display name equals the query", {person("a", "Big Al", "Alan")}, "big al", "any", {}, 0.75},
      {"display name contains the query", {person("a", "Alan Turing", "Alan")}, "turing", "any", {}, 0.5},
      {"query compared in Unicode lower case", {person("a", "Émile", "ÉMILE")}, "ÉMILE", "any", {}, 0.75},
      {"ten rejections keep a floor", with_history(person("a", "X"), 0, 10, 0), "nobody", "any", {}, 0.025},
      {"last use in the future counts as now", with_history(person("a", "X"), 0, 0, k_now + 500), "nobody", "any",
       {}, 0.25 + 0.4},
      {"thirty days since last use", with_history(person("a", "X"), 0, 0, k_now - 30 * k_day), "nobody", "any", {},
       0.25 + 0.4 * std::exp(-1.0)},
      {"same category", {categorised("work")}, "nobody", "any", ContactCategory::Work, 0.75},
      {"work asked, personal stored", {categorised("personal")}, "nobody", "any", ContactCategory::Work, -0.05},
      {"family asked, work stored", {categorised("work")}, "nobody", "any", ContactCategory::Family, 0.1},
      {"stored UNKNOWN with blanks", {categorised("UNKNOWN \t")}, "nobody", "any", ContactCategory::Work, 0.25},
      {"unknown asked", {categorised("work")}, "nobody", "any", ContactCategory::Unknown, 0.25},
      {"stored category other text", {categorised("self")}, "nobody", "any", ContactCategory::Work, 0.25},
  };
  for (const auto& c : cases) {
    // Only the query is lowered here. The "ÉMILE" row therefore passes only if the scorer lowers
    // the stored names as well, beyond ASCII.
    auto scored = contacts::score_candidate(c.candidate, to_lower_full(c.query), c.channel, {}, c.category, k_now);
    EXPECT_NEAR(scored.score, c.score, 1e-9) << c.what;
  }
  // The worked figures rounded as people quote them.
  auto confirmed = with_history(person("a", "John Smith", "John"), 1, 0, k_now);
  EXPECT_NEAR(contacts::score_candidate(confirmed, "john", "any", {}, {}, k_now).score, 1.323, 0.0005);
  EXPECT_NEAR(contacts::score_candidate(confirmed, "jj", "any", {}, {}, k_now).score, 0.823, 0.0005);
}

// A recent text adds 0.3 to the base of 0.25. The channel is compared exactly, so "iMessage" gets
// neither the bonus nor the hint and falls back to the source.
TEST(ContactRanker, RecentTextsCountOnlyOnTheExactImessageChannel) {
  ResolveCandidate c{person("a", "Ann")};
  c.contact.imessage_address = "+1 555 0100";
  // The set holds contact ids, not addresses.
  const std::set<std::string> recent = {"a"};
  auto on_imessage = contacts::score_candidate(c, "nobody", "imessage", recent, {}, k_now);
  EXPECT_NEAR(on_imessage.score, 0.55, 1e-9);
  // This hint wins over the address, which a contact without recent texts would show on this
  // channel.
  EXPECT_EQ(on_imessage.hint, "Texted recently");
  auto capitalised = contacts::score_candidate(c, "nobody", "iMessage", recent, {}, k_now);
  EXPECT_NEAR(capitalised.score, 0.25, 1e-9);
  EXPECT_EQ(capitalised.hint, "Apple");
}

// The first score stands alone if it is above 1.2 and leads the second by more than 0.4. Otherwise
// those of at least 0.5 are taken, up to three. For 1.5 and 1.2 the lead is 0.3, so both are
// chosen; for 1.3 and 0.45 it is 0.85, so the first wins.
TEST(ContactRanker, DecisionEdges) {
  struct Case {
    std::vector<double> sorted;
    // Positions in the list above, which must already run from high to low.
    std::vector<std::size_t> chosen;
  };
  const Case cases[] = {
      {{}, {}},
      {{1.3}, {0}},                      // alone above 1.2: second counts as 0
      {{1.2}, {0}},                      // exactly 1.2 is not above it, but the only one of at least 0.5
      {{1.6, 1.1}, {0}},                 // lead of 0.5
      {{1.5, 1.2}, {0, 1}},              // lead of 0.3 only
      {{1.3, 0.9}, {0, 1}},              // lead of exactly 0.4 is not above it
      {{1.3, 0.45}, {0}},
      {{1.1, 0.45}, {0}},                // one of at least 0.5
      {{0.9, 0.9, 0.9, 0.9}, {0, 1, 2}}, // at most three
      {{0.7, 0.6, 0.4}, {0, 1}},
      {{0.5, 0.5}, {0, 1}},              // 0.5 itself qualifies
      {{0.45, 0.3}, {}},
  };
  for (const auto& c : cases) {
    // A vector has no stream operator of its own, so PrintToString renders the scores that
    // identify the failing row.
    EXPECT_EQ(contacts::decide(c.sorted), c.chosen) << ::testing::PrintToString(c.sorted);
  }
}

TEST(ContactRanker, SortsStablyAndShapesTheOutcome) {
  // Equal scores keep the order handed over; only the first three remain.
  std::vector<ResolveCandidate> four;
  // The ids are out of alphabetical order, so sorting ties by id would fail here as surely as an
  // unstable sort that reorders them.
  for (const char* id : {"d", "b", "c", "a"}) four.push_back({person(id, "Sam", "Sam")});
  auto outcome = contacts::contact_ranker(four, "Sam", "any", {}, {}, k_now);
  auto json = contacts::resolve_outcome_json(outcome);
  ASSERT_EQ(json["kind"], "needsDisambiguation");
  // Fatal, because the lines below index into the list.
  ASSERT_EQ(json["contacts"].size(), 3u);
  EXPECT_EQ(json["contacts"][0]["id"], "d");
  EXPECT_EQ(json["contacts"][1]["id"], "b");
  EXPECT_EQ(json["contacts"][2]["id"], "c");
  // Comparing the dumped text also fixes the order of the keys and the nulls for missing values.
  // The score is 0.25 + 0.5 = 0.75 and the confidence half of that, 0.375.
  EXPECT_EQ(json::dump(json["contacts"][0]),
            R"({"id":"d","displayName":"Sam","imessageAddress":null,"slackUserId":null,"slackTeamId":null,)"
            R"("gmailAddress":null,"category":null,"role":null,"confidence":0.375,"hint":"Apple"})");

  // A higher score handed over later comes first; a resolved outcome holds
  // one object, not a list.
  std::vector<ResolveCandidate> two = {{person("low", "Sam Low")}, with_history(person("top", "Sam", "Sam"), 3, 0, k_now)};
  // The exact name, three confirmations and a use today lift "top" far enough above "low", which
  // only contains the query, to be chosen alone.
  auto resolved = contacts::resolve_outcome_json(contacts::contact_ranker(two, " Sam", "any", {}, {}, k_now));
  EXPECT_EQ(resolved["kind"], "resolved");
  EXPECT_EQ(resolved["contacts"]["id"], "top");
  EXPECT_EQ(resolved["contacts"]["hint"], "Used today");

  // Nothing found carries no "contacts" key at all, not an empty list.
  EXPECT_EQ(json::dump(contacts::resolve_outcome_json(contacts::contact_ranker({}, "x", "any", {}, {}, k_now))),
            R"({"kind":"notFound"})");
}

// Scores run beyond both ends of the range: the mismatch row above gives -0.05, and bonuses can
// pass 1. The limits are applied on conversion, while the ranking works with the raw score.
TEST(ContactRanker, ConfidenceStaysWithinZeroAndOne) {
  contacts::ScoredCandidate high{{person("a", "A")}, "", 7.5};
  contacts::ScoredCandidate low{{person("a", "A")}, "", -0.2};
  EXPECT_EQ(contacts::contact_to_resolved(high).confidence, 1.0);
  EXPECT_EQ(contacts::contact_to_resolved(low).confidence, 0.0);
}

// The last use comes first, then the address that belongs to the channel, then the source with its
// first letter in upper case. Ages are cut down to whole units: a second short of 31 days is still
// 30 days, and 365 days in months of 30 give 12.
TEST(ContactRanker, Hints) {
  struct Case {
    const char* what;
    std::int64_t last_used;  // 0: never
    const char* channel;
    // Upper case may grow the text: a leading sharp s becomes "SS".
    const char* source;
    const char* hint;
  };
  const Case cases[] = {
      {"used a moment ago", k_now - 1, "any", "apple", "Used today"},
      {"one second short of a day", k_now - k_day + 1, "any", "apple", "Used today"},
      {"exactly a day", k_now - k_day, "any", "apple", "Used yesterday"},
      {"two days", k_now - 2 * k_day, "any", "apple", "Used 2d ago"},
      {"a second short of 31 days", k_now - 31 * k_day + 1, "any", "apple", "Used 30d ago"},
      {"exactly 31 days", k_now - 31 * k_day, "any", "apple", "Used 1mo ago"},
      {"a year", k_now - 365 * k_day, "any", "apple", "Used 12mo ago"},
      {"in the future", k_now + 100, "any", "apple", "Used today"},
      {"never used, imessage", 0, "imessage", "apple", "+1 555 0100"},
      {"never used, sms falls to the source", 0, "sms", "apple", "Apple"},
      {"never used, gmail", 0, "gmail", "apple", "ann@example.com"},
      {"never used, calendar", 0, "calendar", "apple", "ann@example.com"},
      {"never used, slack", 0, "slack", "apple", "Slack: U123"},
      {"never used, Slack spelt otherwise", 0, "Slack", "manual", "Manual"},
      {"source beginning with a sharp s", 0, "any", "\xC3\x9F" "ource", "SSource"},
      {"source beginning with an accented letter", 0, "any", "\xC3\xA9tude", "\xC3\x89tude"},
      {"empty source", 0, "any", "", ""},
  };
  for (const auto& c : cases) {
    // Every row gets all three addresses, so the hint shows which one the channel selects and not
    // merely which one exists.
    auto contact = person("a", "Ann");
    contact.source = c.source;
    contact.imessage_address = "+1 555 0100";
    contact.gmail_address = "ann@example.com";
    contact.slack_user_id = "U123";
    // The set of recent texts is empty, since "Texted recently" would otherwise hide the address
    // in the imessage row.
    auto scored = contacts::score_candidate(with_history(contact, 0, 0, c.last_used), "ann", c.channel, {}, {}, k_now);
    EXPECT_EQ(scored.hint, c.hint) << c.what;
  }
}

// Blanks beyond ASCII are trimmed too, here the ideographic space and the no-break space. The word
// "unknown" is a category of its own, distinct from the empty result for missing, blank or
// unrecognised words.
TEST(ContactRanker, CategoryWordsAreTrimmedAndLowerCased) {
  EXPECT_EQ(contacts::parse_contact_category(std::nullopt), std::nullopt);
  EXPECT_EQ(contacts::parse_contact_category(" \u3000"), std::nullopt);
  EXPECT_EQ(contacts::parse_contact_category("\tWORK\u00A0"), ContactCategory::Work);
  EXPECT_EQ(contacts::parse_contact_category("Personal"), ContactCategory::Personal);
  EXPECT_EQ(contacts::parse_contact_category("family"), ContactCategory::Family);
  EXPECT_EQ(contacts::parse_contact_category("unknown"), ContactCategory::Unknown);
  EXPECT_EQ(contacts::parse_contact_category("friends"), std::nullopt);
}

}  // namespace
}  // namespace tallowmere::test
