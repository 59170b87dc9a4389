// Slack identities in the contact book: the id shape tests, the team and
// name look-ups, and the mention candidates folded from contact rows.
#include <gtest/gtest.h>

#include <fmt/format.h>

#include "contacts/slack_identity.h"
#include "contacts_fixture.h"

namespace tallowmere::test {
namespace {

// Checks the id shape rules on bare strings, then the team, name and mention look-ups on rows in
// the store. The shape test needs no store: one table sends each text through three functions,
// which shows how their answers relate. The later tests insert people and alias counts with the
// fixture's helpers and compare what the look-ups return.
TEST(SlackIds, ShapeTests) {
  struct Case {
    const char* text;
    bool id;
    std::optional<std::string> user;
    bool plain;
  };
  // Eight characters after the letter make an id, seven do not, and a small "u" does not count.
  // C123456789 has the shape of an id but gives no user, and "#general" is neither an id nor a
  // plain name.
  const Case cases[] = {
      {"U12345678", true, "U12345678", false},
      {"U1234567", false, std::nullopt, true},
      {"u1234abcd", false, std::nullopt, true},
      {"C123456789", true, std::nullopt, false},
      {"T12345678", false, std::nullopt, true},
      {"W0ABCDEFG", true, "W0ABCDEFG", false},
      {"Ü12345678", false, std::nullopt, true},
      {"", false, std::nullopt, true},
      {"#general", false, std::nullopt, false},
      {"Priya", false, std::nullopt, true},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(contacts::looks_like_slack_id(c.text), c.id) << c.text;
    EXPECT_EQ(contacts::slack_user_id_of(c.text), c.user) << c.text;
    EXPECT_EQ(contacts::is_plain_slack_name(c.text), c.plain) << c.text;
  }
  // Callers' targets are trimmed; the shape test itself is not.
  EXPECT_EQ(contacts::slack_user_id_of("  W0ABCDEFG\t"), "W0ABCDEFG");
  EXPECT_FALSE(contacts::looks_like_slack_id(" U12345678"));
}

class SlackIdentities : public ContactsFixture {
 protected:
  void slack(std::string id, std::string display, std::string user, std::optional<std::string> team,
             std::int64_t updated = 1'700'000'000) {
    auto r = person(std::move(id), std::move(display));
    r.slack_user_id = std::move(user);
    r.slack_team_id = std::move(team);
    r.updated_at = updated;
    add(r);
  }
  // The insert names no columns, so its values must match the table's columns in number and order.
  // next_ gives each row its own query text (q0, q1 and so on), which keeps two aliases of one
  // contact apart.
  void alias(std::string_view contact_id, std::int64_t confirms, std::int64_t rejects, std::int64_t last_used) {
    store->with_connection([&](sqlite3* db) {
      const std::string sql = fmt::format(
          "INSERT INTO contact_aliases VALUES ('q{}', 'slack', '{}', {}, {}, {}, 1, NULL);", next_++, contact_id,
          confirms, rejects, last_used);
      ASSERT_EQ(sqlite3_exec(db, sql.c_str(), nullptr, nullptr, nullptr), SQLITE_OK);
    });
  }
  int next_ = 0;
};

TEST_F(SlackIdentities, TeamAndNameLookUps) {
  slack("a", "Priya Raman", "U1", "T1");
  slack("b", "Sam Okoye", "U2", "  ");
  slack("c", "Priya Raman", "U3", "T2");
  EXPECT_EQ(contacts::find_slack_team_of_user(*store, " U1 "), "T1");
  EXPECT_EQ(contacts::find_slack_team_of_user(*store, "U2"), std::nullopt);  // blank team
  EXPECT_EQ(contacts::find_slack_team_of_user(*store, "U404"), std::nullopt);
  EXPECT_EQ(contacts::find_slack_team_of_user(*store, "  "), std::nullopt);
  // Two people share this name, so the team decides: T2 gives U3, not U1. Case and outer blanks do
  // not matter, but with a team that neither belongs to there is no fallback to either of them.
  EXPECT_EQ(contacts::find_slack_user_by_name(*store, " PRIYA raman ", "T2"), "U3");
  EXPECT_EQ(contacts::find_slack_user_by_name(*store, "Priya Raman", "T9"), std::nullopt);
  EXPECT_EQ(contacts::find_slack_user_by_name(*store, "", "T1"), std::nullopt);
}

TEST_F(SlackIdentities, CandidatesFoldRowsAndScoreRecentUse) {
  const std::int64_t now = 1'800'000'000;
  // Two rows of one Slack user: one candidate, greater name, summed counts.
  slack("a1", "Alex", "U1", "T1");
  slack("a2", "Alex Smith", "U1", "T1");
  alias("a1", 3, 1, now - 2'592'000);  // exactly 30 days ago: not recent
  alias("a2", 1, 0, 0);                // never used: not recent
  slack("b", "Bea", "U2", "T1");
  alias("b", 0, 0, now - 2'591'999);  // just inside 30 days
  slack("c", "", "U3", "T1");         // no display name: not a candidate
  auto bot = person("d", "deploybot");
  bot.slack_user_id = "U4";
  bot.slack_team_id = "T2";
  bot.category = "bot";
  add(bot);
  add(person("e", "No Slack"));

  const auto all = contacts::load_slack_mention_candidates(*store, now, std::nullopt);
  ASSERT_EQ(all.size(), 3u);
  EXPECT_EQ(all[0].slack_user_id, "U1");
  EXPECT_EQ(all[0].display_name, "Alex Smith");
  // Confirmations 3 + 1 less one rejection give 3.0, with nothing added for recent use.
  EXPECT_DOUBLE_EQ(all[0].score, 3.0);
  EXPECT_FALSE(all[0].is_bot);
  EXPECT_EQ(all[1].slack_user_id, "U2");
  // This alias has no confirmations or rejections, so the whole 1.0 comes from its use within 30
  // days.
  EXPECT_DOUBLE_EQ(all[1].score, 1.0);
  EXPECT_EQ(all[2].slack_user_id, "U4");
  // A bot is marked through its row's category but still listed; a caller that wants people only
  // has to filter on is_bot.
  EXPECT_TRUE(all[2].is_bot);

  const auto team = contacts::load_slack_mention_candidates(*store, now, std::string("T2"));
  ASSERT_EQ(team.size(), 1u);
  EXPECT_EQ(team[0].slack_user_id, "U4");
}

}  // namespace
}  // namespace tallowmere::test
