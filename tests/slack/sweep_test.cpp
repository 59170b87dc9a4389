// The sweep of unreplied direct messages against the fake service: one
// search per team, which hits become chat messages, and how the history
// marks and the back-fill flag move.
#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "backend/threads.h"
#include "slack/sweep.h"
#include "slack_fixture.h"

namespace tallowmere::slack {
namespace {

using nlohmann::json;
using test::FakeSlackTools;
using test::Reply;

// Holds the state that one sweep works on: ledger, targets, sessions and the changed flag. They
// live as long as the test, so a second sweep() starts from what the first one left.
class SweepTest : public test::SlackFixture {
 protected:
  void SetUp() override {
    SlackFixture::SetUp();
    // The threads must exist in the fake chat API before the fetch below, because sessions is a
    // copy taken once and a later put_thread would not reach it.
    for (std::string s : {"s1", "s2", "s3"}) put_thread(s);
    auto listed = backend::fetch_sessions(*client());
    ASSERT_TRUE(listed.has_value());
    for (auto& s : *listed) sessions.emplace(s.id, s);
  }

  // Targets in poll order, each with its ledger entry at mark "10".
  void watch(std::vector<MirrorTarget> list) {
    for (auto& t : list) {
      // The entry is made before the move, since t.key may be empty afterwards.
      ledger.threads[t.key] = {"10", "10", "10", false};
      targets.push_back(std::move(t));
    }
    // The sweep gets its targets in target_before order, however a test lists them.
    std::stable_sort(targets.begin(), targets.end(), target_before);
  }
  static MirrorTarget target(std::string session, std::optional<std::string> team, std::string channel) {
    // A blank team stays in the key as given ("s1|  |D5"), whereas mirror_key would drop it.
    std::string key = team ? session + "|" + *team + "|" + channel : session + "|" + channel;
    return {session, channel, team, key};
  }

  void sweep(int days = 7) {
    // changed is not reset here, so a test that sweeps twice sees the flag of both runs together.
    sweep_unreplied_dms({ledger, targets, sessions, changed}, *client(), inserted_fn, days);
  }
  std::vector<json> searches() {
    std::vector<json> out;
    for (const auto& r : svc.requests("POST", "/v1/tools/slack_search")) out.push_back(r.json());
    return out;
  }

  MirrorLedger ledger;
  std::vector<MirrorTarget> targets;
  SessionMap sessions;
  bool changed = false;
  std::vector<chat::ChatMessage> inserted;
  ReplyInserted inserted_fn = [this](const chat::ChatMessage& m) { inserted.push_back(m); };
};

TEST_F(SweepTest, OneSearchPerTeamWithTheAbsentTeamFirst) {
  // Five targets make four searches: no team (D3), the blank team (D5), A (D2 and D4 share one)
  // and B (D1).
  watch({target("s1", "B", "D1"), target("s2", "A", "D2"), target("s3", std::nullopt, "D3"),
         target("s3", "A", "D4"), target("s1", "  ", "D5")});
  sweep(3);
  const json base = {{"mode", "unreplied_dms"}, {"max_results", 25}, {"newer_than_days", 3}};
  json a = base, b = base;
  a["account"] = "A";
  b["account"] = "B";
  // The blank team is a team of its own, searched without an account.
  EXPECT_EQ(searches(), (std::vector<json>{base, base, a, b}));
}

TEST_F(SweepTest, NewerHitsOfWatchedConversationsAreInsertedOldestFirst) {
  watch({target("s1", std::nullopt, "D1"), target("s2", std::nullopt, "D2")});
  // Against the mark "10" only 11, 12 and 13 qualify. The others fail on an old timestamp, empty
  // text, a null timestamp, a missing channel or an unwatched one.
  slack_tools->set_search("", FakeSlackTools::search_reply({
                                  FakeSlackTools::hit("D1", "13", "three"),
                                  FakeSlackTools::hit("D1", "11", "one"),
                                  FakeSlackTools::hit("D1", "12", "two"),
                                  FakeSlackTools::hit("D1", "9", "older than the mark"),
                                  FakeSlackTools::hit("D1", "14", ""),
                                  {{"channel_id", "D1"}, {"ts", nullptr}, {"text", "no ts"}},
                                  {{"ts", "15"}, {"text", "no channel"}},
                                  FakeSlackTools::hit("D9", "16", "not watched"),
                              }));
  sweep();
  std::vector<std::string> bodies;
  for (const auto& m : inserted) bodies.push_back(m.body);
  EXPECT_EQ(bodies, (std::vector<std::string>{"one", "two", "three"}));
  EXPECT_EQ(inserted[0].session_id, "s1");
  // The mark stops at 13, not 14: a hit without text does not move it.
  EXPECT_EQ(ledger.threads.at("s1|D1").last_history_ts, "13");
  // The sweep moves only the history mark; the reply mark stays where it was.
  EXPECT_EQ(ledger.threads.at("s1|D1").last_reply_ts, "10");
  EXPECT_TRUE(ledger.dm_backfill_done);
  EXPECT_TRUE(changed);
}

TEST_F(SweepTest, ALaterTargetOwnsASharedChannelAndAFailedInsertionSkipsOnlyItself) {
  // Same team, same channel: s2 comes later in target order and owns it.
  watch({target("s1", std::nullopt, "D1"), target("s2", std::nullopt, "D1")});
  slack_tools->set_search("", FakeSlackTools::search_reply({FakeSlackTools::hit("D1", "11", "first"),
                                                            FakeSlackTools::hit("D1", "12", "second")}));
  // The attempts to insert "first" use up all three queued errors, so "second" meets the normal
  // route.
  for (int i = 0; i < 3; ++i) svc.enqueue("POST", "/chat/sessions/s2/messages", Reply::json(500, {{"error", "x"}}));
  sweep();
  ASSERT_EQ(inserted.size(), 1u);
  EXPECT_EQ(inserted[0].body, "second");
  EXPECT_EQ(inserted[0].session_id, "s2");
  // The mark passes the failed hit: 11 was not inserted, yet 12 is recorded.
  EXPECT_EQ(ledger.threads.at("s2|D1").last_history_ts, "12");
  EXPECT_EQ(ledger.threads.at("s1|D1").last_history_ts, "10");
}

TEST_F(SweepTest, OnlyALiveAnswerEndsTheBackfill) {
  watch({target("s1", std::nullopt, "D1"), target("s2", "A", "D2")});
  slack_tools->set_search("", FakeSlackTools::search_reply({FakeSlackTools::hit("D1", "11", "x")}, "cache"));
  slack_tools->set_search("A", FakeSlackTools::search_reply({FakeSlackTools::hit("D2", "11", "x")}, "cache"));
  // A queued reply is served before the set ones, and the absent team is searched first, so this
  // one goes to D1's search while team A gets its cached page.
  svc.enqueue("POST", "/v1/tools/slack_search", Reply::json(200, {{"hits", nullptr}}));  // the first search is unreadable
  sweep();
  // An unreadable answer does not keep the next team from being searched.
  EXPECT_EQ(searches().size(), 2u);
  // Hits at 11 are newer than the mark, but a cached answer inserts nothing.
  EXPECT_TRUE(inserted.empty());
  EXPECT_FALSE(ledger.dm_backfill_done);
  EXPECT_FALSE(changed);

  // The search without a team still answers from the cache; one live answer, even an empty one, is
  // enough to set the flag.
  slack_tools->set_search("A", FakeSlackTools::search_reply(json::array()));
  sweep();
  EXPECT_TRUE(ledger.dm_backfill_done);
  // No hit was inserted, so the back-fill flag alone counts as a change.
  EXPECT_TRUE(changed);
}

}  // namespace
}  // namespace tallowmere::slack
