// Resolution against a real database: category inference, the candidates
// that reach the ranker, duplicate addresses, the typo-tolerant fallback and
// names that try to break the statements.
#include <gtest/gtest.h>

#include <random>

#include "contacts/learning.h"
#include "contacts_fixture.h"
#include "util/json.h"

namespace tallowmere::test {
namespace {

using contacts::ContactCategory;

json::OrderedJson outcome_json(const contacts::ResolveOutcome& outcome) {
  return contacts::resolve_outcome_json(outcome);
}

std::vector<std::string> ids_of(const json::OrderedJson& outcome) {
  std::vector<std::string> ids;
  if (outcome["kind"] == "resolved") ids.push_back(outcome["contacts"]["id"]);
  if (outcome["kind"] == "needsDisambiguation") {
    for (const auto& c : outcome["contacts"]) ids.push_back(c["id"]);
  }
  return ids;
}

TEST(CategoryInference, CountsWholeKeywords) {
  struct Case {
    const char* hint;
    std::optional<ContactCategory> category;
  };
  const Case cases[] = {
      {"Can you send the deck before the meeting?", ContactCategory::Work},  // "meeting?" does not count
      {"dinner with mom", std::nullopt},                                    // one each: a tie
      {"kids, school pickup at 3", ContactCategory::Family},                // "kid" itself does not count
      {"DINNER and drinks with the team", ContactCategory::Personal},       // two against one
      {"review the PRs", ContactCategory::Work},                            // a keyword with an s
      {"ask my manager, then my boss", ContactCategory::Work},
      {"\u0130stanbul trip with brother", ContactCategory::Family},  // a dotted capital I before it changes nothing
      {"nothing to see", std::nullopt},
      {"", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(contacts::infer_contact_category(c.hint), c.category) << c.hint;
}

TEST(ChannelFilter, OnlyFixedTexts) {
  EXPECT_EQ(contacts::channel_filter_sql("sms"), "imessage_address IS NOT NULL");
  EXPECT_EQ(contacts::channel_filter_sql("imessage"), "imessage_address IS NOT NULL");
  EXPECT_EQ(contacts::channel_filter_sql("slack"), "slack_user_id IS NOT NULL");
  EXPECT_EQ(contacts::channel_filter_sql("gmail"), "gmail_address IS NOT NULL");
  EXPECT_EQ(contacts::channel_filter_sql("calendar"), "gmail_address IS NOT NULL");
  EXPECT_EQ(contacts::channel_filter_sql("Slack"), "1=1");
  EXPECT_EQ(contacts::channel_filter_sql("'; DROP TABLE contacts; --"), "1=1");
}

TEST(EditDistance, CountsCodePoints) {
  EXPECT_EQ(contacts::edit_distance(U"jonh", U"john"), 2u);
  EXPECT_EQ(contacts::edit_distance(U"smiht", U"smith"), 2u);
  EXPECT_EQ(contacts::edit_distance(U"", U"abc"), 3u);
  EXPECT_EQ(contacts::edit_distance(U"m\u00fcller", U"muller"), 1u);
}

TEST(NameWords, SplitOnEverythingButLettersAndNumbers) {
  auto words = contacts::split_name_words("o'brien-smith j. 42 \U0001F600x mu\u0308ller");
  ASSERT_EQ(words.size(), 4u);
  EXPECT_EQ(words[0], U"brien");  // "o" is too short
  EXPECT_EQ(words[1], U"smith");
  EXPECT_EQ(words[2], U"42");
  EXPECT_EQ(words[3], U"mu\u0308ller");  // a combining mark stays inside its word
}

class Resolver : public ContactsFixture {};

TEST_F(Resolver, BlankQueriesFindNothing) {
  add(person("a", "Ann", "Ann"));
  for (const char* query : {"", "   ", "\t\u00A0\u3000"}) {
    EXPECT_EQ(outcome_json(resolve(query))["kind"], "notFound") << query;
  }
}

TEST_F(Resolver, FuzzyFallbackFindsTypos) {
  add(person("js", "John Smith", "John", "Smith"));
  add(person("jd", "Jane Doe", "Jane", "Doe"));
  auto outcome = outcome_json(resolve("jonh smiht"));
  ASSERT_EQ(outcome["kind"], "resolved");
  EXPECT_EQ(outcome["contacts"]["id"], "js");
  EXPECT_EQ(outcome["contacts"]["confidence"], 0.0);
  EXPECT_EQ(outcome["contacts"]["hint"], "");

  // Words in the other order: the name search misses, equal words match.
  EXPECT_EQ(ids_of(outcome_json(resolve("smith john"))), std::vector<std::string>{"js"});
  // Short words must be equal; one letter is no word at all.
  EXPECT_EQ(outcome_json(resolve("jan"))["kind"], "resolved");  // the name search: "jane" contains it
  EXPECT_EQ(outcome_json(resolve("jnae"))["kind"], "resolved");
  EXPECT_EQ(outcome_json(resolve("x"))["kind"], "notFound");
  EXPECT_EQ(outcome_json(resolve("jon smiht"))["kind"], "notFound");  // "jon" is too short to be near
}

TEST_F(Resolver, FuzzyTwinsAskInScanOrderAndCloserComesFirst) {
  add(person("s1", "John Smith"));
  add(person("s2", "John Smith"));
  EXPECT_EQ(ids_of(outcome_json(resolve("smith john"))), (std::vector<std::string>{"s1", "s2"}));

  add(person("near", "Johm Smith"));
  add(person("far", "Jonhy Smiht"));
  // Distances summed over the query's words: 2 + 2 for both Johns and for
  // "Johm Smith", 1 + 0 for "Jonhy Smiht", which comes first though scanned
  // last; the rest keep the scan order and only three remain.
  EXPECT_EQ(ids_of(outcome_json(resolve("jonh smiht"))), (std::vector<std::string>{"far", "s1", "s2"}));
}

TEST_F(Resolver, LearnedAliasesAndNamesMeet) {
  add(person("mom", "Margaret Lee", "Margaret"));
  add(person("meg", "Meg Ryan", "Meg"));
  // Nobody's name contains "mom": nothing until the alias is learned.
  EXPECT_EQ(outcome_json(resolve("Mom"))["kind"], "notFound");
  contacts::record_contact_confirmation_core(*resolver, "Mom", "any", "mom");
  auto once = outcome_json(resolve(" MOM "));
  ASSERT_EQ(once["kind"], "resolved");  // 0.25 + 0.4 + 0.173 = 0.82: the only one of at least 0.5
  EXPECT_EQ(once["contacts"]["id"], "mom");
  EXPECT_EQ(once["contacts"]["hint"], "Used today");

  // Two Megs by name; a confirmation breaks the tie beyond 0.4.
  add(person("meg2", "Meg Smith", "Meg"));
  EXPECT_EQ(ids_of(outcome_json(resolve("meg"))), (std::vector<std::string>{"meg", "meg2"}));
  contacts::record_contact_confirmation_core(*resolver, "meg", "any", "meg2");
  EXPECT_EQ(ids_of(outcome_json(resolve("meg"))), std::vector<std::string>{"meg2"});
}

TEST_F(Resolver, ExplicitOrInferredCategoryTipsTheBalance) {
  auto work = person("w", "Chris Work", "Chris");
  work.category = "work";
  auto home = person("h", "Chris Home", "Chris");
  home.category = "personal";
  add(work);
  add(home);
  EXPECT_EQ(ids_of(outcome_json(resolve("chris"))), (std::vector<std::string>{"w", "h"}));
  // 0.75 + 0.5 = 1.25 against 0.75 - 0.3 = 0.45.
  EXPECT_EQ(ids_of(outcome_json(resolve("chris", "any", std::nullopt, "work"))), std::vector<std::string>{"w"});
  EXPECT_EQ(ids_of(outcome_json(resolve("chris", "any", "dinner tonight?", std::nullopt))),
            std::vector<std::string>{"h"});
  // "unknown" switches inference off; an unknown word lets it run.
  EXPECT_EQ(ids_of(outcome_json(resolve("chris", "any", "dinner tonight?", "unknown"))).size(), 2u);
  EXPECT_EQ(ids_of(outcome_json(resolve("chris", "any", "dinner tonight?", "friends"))),
            std::vector<std::string>{"h"});
}

TEST_F(Resolver, OneContactPerAddress) {
  auto a = person("a", "Pat One", "Pat");
  a.gmail_address = "pat@example.com";
  auto b = person("b", "Pat Two", "Pat");
  b.gmail_address = " PAT@example.com ";
  add(a);
  add(b);
  // Same address on "gmail": the confirmed one alone reaches the ranker.
  contacts::record_contact_confirmation_core(*resolver, "pat", "gmail", "b");
  EXPECT_EQ(ids_of(outcome_json(resolve("pat", "gmail"))), std::vector<std::string>{"b"});
  // Another channel has no such address to share.
  EXPECT_EQ(ids_of(outcome_json(resolve("pat", "any"))).size(), 2u);

  // Same phone, no history: the row from no connected account stays.
  auto synced = person("synced", "Lou", "Lou");
  synced.imessage_address = "+1 555 0199";
  synced.account_key = "google:1";
  auto local = person("local", "Lou", "Lou");
  local.imessage_address = "+1 555 0199";
  add(synced);
  add(local);
  EXPECT_EQ(ids_of(outcome_json(resolve("lou", "sms"))), std::vector<std::string>{"local"});
}

TEST_F(Resolver, ChannelsWithAnAddressOnlySeeContactsThatHaveOne) {
  auto slack = person("s", "Kim Slack", "Kim");
  slack.slack_user_id = "U1";
  add(slack);
  add(person("n", "Kim None", "Kim"));
  auto outcome = outcome_json(resolve("kim", "slack"));
  ASSERT_EQ(outcome["kind"], "resolved");
  EXPECT_EQ(outcome["contacts"]["id"], "s");
  EXPECT_EQ(outcome["contacts"]["hint"], "Slack: U1");
  EXPECT_EQ(ids_of(outcome_json(resolve("kim", "Slack"))).size(), 2u);
}

TEST_F(Resolver, HostileNamesNeverReachTheStatementText) {
  add(person("q", "Robert'); DROP TABLE contacts;--", "Robert"));
  add(person("pct", "100% Sure", "Percy"));
  add(person("tr", "\u0130lker Yilmaz", "\u0130lker"));
  add(person("nfd", "Jose\u0301 Mu\u0308ller", "Jose\u0301"));
  add(person("emoji", "\U0001F600 Smiley Face", "Smiley"));
  struct Case {
    std::string query;
    std::vector<std::string> ids;
  };
  std::string many_emoji;
  for (int i = 0; i < 13'000; ++i) many_emoji += "\U0001F600";
  const std::vector<Case> cases = {
      {"robert'); drop table contacts;--", {"q"}},
      {"' OR 1=1 --", {}},
      // A LIKE wildcard: every name reaches the ranker, and only the one that
      // holds a "%" scores enough.
      {"%", {"pct"}},
      {"100%", {"pct"}},
      {"\u0130LKER", {"tr"}},     // full lower case: "i" and a combining dot, found by the typo scan
      {"mu\u0308ller", {"nfd"}},  // decomposed letters match as stored
      {"\U0001F600", {"emoji"}},
      {"\U0001F600 smiley", {"emoji"}},
      {std::string(10'000, 'a'), {}},
      {std::string(10'000, '%'), {}},
      {many_emoji, {}},  // a pattern beyond the database's limit: no name rows, no failure
  };
  for (const auto& c : cases) {
    auto ids = ids_of(outcome_json(resolve(c.query)));
    std::sort(ids.begin(), ids.end());
    EXPECT_EQ(ids, c.ids) << c.query.substr(0, 40);
  }
  EXPECT_EQ(contacts::load_all_contacts(*store).size(), 5u);
}

TEST_F(Resolver, WithoutAResolverNothingIsFound) {
  auto outcome = contacts::resolve_contact_core(nullptr, "ann", "any", std::nullopt, std::nullopt, nullptr);
  EXPECT_EQ(outcome_json(outcome)["kind"], "notFound");
}

TEST_F(Resolver, AChoiceIsAnnouncedWithTheTrimmedQuery) {
  add(person("a", "Sam A", "Sam"));
  add(person("b", "Sam B", "Sam"));
  std::vector<json::OrderedJson> announced;
  auto outcome = contacts::resolve_contact_core(resolver, "  Sam ", "Slack", std::nullopt, std::nullopt,
                                                [&](const json::OrderedJson& payload) { announced.push_back(payload); });
  ASSERT_EQ(announced.size(), 1u);
  EXPECT_EQ(announced[0]["query"], "Sam");
  EXPECT_EQ(announced[0]["channel"], "Slack");
  EXPECT_TRUE(announced[0]["contextHint"].is_null());
  EXPECT_EQ(announced[0]["candidates"], outcome_json(outcome)["contacts"]);
  EXPECT_EQ(json::dump(announced[0]).find(R"({"query")"), 0u);
}

// The in-memory name index answers exactly what the statement answers, in
// the same order, whatever the names and however the table changed.
TEST_F(Resolver, NameIndexAgreesWithTheStatement) {
  std::mt19937 random(7);
  const std::vector<std::string> parts = {"ann", "Anna", "ANNE", "jo", "Jo\u0308rg", "\u00C9mile", "li", "bob",
                                          "Bo_b", "x%y", "\u0130pek", "ann-marie", "zoe"};
  auto pick = [&] { return parts[random() % parts.size()]; };
  for (int round = 0; round < 3; ++round) {
    for (int i = 0; i < 400; ++i) {
      auto r = person("id" + std::to_string(round) + "-" + std::to_string(i), pick() + " " + pick());
      if (random() % 3 == 0) r.given_name = pick();
      if (random() % 4 == 0) r.family_name = pick();
      if (random() % 2 == 0) r.gmail_address = "g" + std::to_string(i);
      if (random() % 5 == 0) r.imessage_address = "+1555" + std::to_string(i);
      if (random() % 6 == 0) r.account_key = "gone";
      add(r);
    }
    // Some rows go, some change, some come from another connection.
    contacts::delete_account_contacts(*store, "gone");
    add(person("id0-1", "Changed Name Ann"));
    auto other = contacts::open_contacts_database(dir / "contacts.sqlite", clock);
    ASSERT_TRUE(other.has_value());
    contacts::upsert_contact(**other, person("other-" + std::to_string(round), "Ann From Elsewhere"));
    for (const std::string q : {"ann", "an", "jo", "\u00e9mile", "\u00c9mile", "o\u0308", "li", "zz", "e"}) {
      for (const char* channel : {"any", "gmail", "sms", "slack"}) {
        auto by_index = contacts::testing::name_rows_by_index(*store, q, channel);
        auto by_statement = contacts::testing::name_rows_by_statement(*store, q, channel);
        ASSERT_EQ(by_index.size(), by_statement.size()) << q << " " << channel;
        for (std::size_t i = 0; i < by_index.size(); ++i) {
          EXPECT_EQ(by_index[i].id, by_statement[i].id) << q << " " << channel << " " << i;
        }
      }
    }
  }
}

}  // namespace
}  // namespace tallowmere::test
