// The poller on a virtual clock against the fake service: when it polls,
// which threads, what it mirrors, how it follows the account, and that a
// send recorded during a cycle survives it.
#include <gtest/gtest.h>

#include <string>
#include <thread>
#include <vector>

#include "backend/settings.h"
#include "backend/threads.h"
#include "slack/poller.h"
#include "slack_fixture.h"
#include "support/virtual_timer.h"

namespace tallowmere::slack {
namespace {

using nlohmann::json;
using test::FakeSlackTools;
using test::Reply;

ThreadState watched(std::string ts) { return {ts, ts, ts, false}; }

class PollerTest : public test::SlackFixture {
 protected:
  void SetUp() override {
    SlackFixture::SetUp();
    clock = timer.clock();
    MirrorPoller::Options options;
    options.client = [this] { return client(); };
    options.inserted = [this](const chat::ChatMessage& m) {
      std::lock_guard lock(inserted_mutex);
      inserted.push_back(m);
    };
    options.schedule = timer.as_function();
    poller = MirrorPoller::create(std::move(options));
    poller->start();
  }
  void TearDown() override {
    poller->stop();
    SlackFixture::TearDown();
  }

  // One wake-up of the poller.
  void cycle() { timer.advance(k_mirror_sleep); }

  void watch(const std::string& key, const std::string& ts, bool dm_backfill_done = true) {
    auto ledger = load_mirror_ledger(ledger_file());
    ledger.threads[key] = watched(ts);
    ledger.dm_backfill_done = dm_backfill_done;
    save_mirror_ledger(ledger_file(), ledger);
  }
  MirrorLedger ledger() { return load_mirror_ledger(ledger_file()); }

  std::vector<std::string> polled_channels() {
    std::vector<std::string> out;
    for (const auto& r : svc.requests("POST", "/v1/tools/slack_get_thread")) out.push_back(r.json()["channel"]);
    return out;
  }
  std::vector<json> searches() {
    std::vector<json> out;
    for (const auto& r : svc.requests("POST", "/v1/tools/slack_search")) out.push_back(r.json());
    return out;
  }
  std::vector<std::string> inserted_bodies() {
    std::lock_guard lock(inserted_mutex);
    std::vector<std::string> out;
    for (const auto& m : inserted) out.push_back(m.body);
    return out;
  }

  test::VirtualTimer timer;
  std::shared_ptr<MirrorPoller> poller;
  std::mutex inserted_mutex;
  std::vector<chat::ChatMessage> inserted;
};

TEST_F(PollerTest, SleepsFifteenSecondsAfterEachCycleAndDoesNothingSignedOut) {
  ASSERT_TRUE(store->remove("account_id"));
  watch("s1|C1", "1");
  timer.advance(k_mirror_sleep - std::chrono::milliseconds(1));
  EXPECT_EQ(poller->cycles(), 0u);
  timer.advance(std::chrono::milliseconds(1));
  EXPECT_EQ(poller->cycles(), 1u);
  cycle();
  EXPECT_EQ(poller->cycles(), 2u);
  EXPECT_EQ(svc.request_count(), 0u);

  // Signed in with an empty ledger: the settings are read once, and
  // nothing else is asked for, not even the thread list.
  std::filesystem::remove(ledger_file());
  ASSERT_TRUE(store->set("account_id", "acct-1"));
  cycle();
  cycle();
  EXPECT_EQ(svc.requests("GET", "/v1/user/settings").size(), 1u);
  EXPECT_EQ(svc.request_count(), 1u);
}

TEST_F(PollerTest, SevenTargetsArePolledSixAtATimeInTheirOrder) {
  // Listed out of order; polled by session, team (none first), channel.
  const std::vector<std::string> keys = {"s2|C7", "s1|T2|C3", "s1|C2", "s1|T1|C4", "s1|T1|C5", "s3|C6", "s1|C1"};
  for (const auto& k : keys) watch(k, "1");
  for (std::string s : {"s1", "s2", "s3"}) put_thread(s);
  cycle();
  EXPECT_EQ(polled_channels(), (std::vector<std::string>{"C1", "C2", "C4", "C5", "C3", "C7"}));
  auto first = svc.requests("POST", "/v1/tools/slack_get_thread");
  EXPECT_EQ(first[0].json(), (json{{"channel", "C1"}, {"thread_ts", "1"}, {"limit", 50}}));
  EXPECT_EQ(first[2].json(), (json{{"channel", "C4"}, {"thread_ts", "1"}, {"limit", 50}, {"account", "T1"}}));
  svc.clear();
  cycle();
  EXPECT_EQ(polled_channels(), (std::vector<std::string>{"C6", "C1", "C2", "C4", "C5", "C3"}));
  EXPECT_EQ(poller->cursor(), 5u);
}

TEST_F(PollerTest, TheSweepRunsEveryCycleUntilALiveAnswerThenEveryFourth) {
  put_thread("s1");
  watch("s1|D1", "1", /*dm_backfill_done=*/false);
  slack_tools->set_search("", FakeSlackTools::search_reply(json::array(), "cache"));
  cycle();
  cycle();
  ASSERT_EQ(searches().size(), 2u);
  EXPECT_EQ(searches()[1], (json{{"mode", "unreplied_dms"}, {"max_results", 25}, {"newer_than_days", 7}}));
  EXPECT_FALSE(ledger().dm_backfill_done);

  // A live answer without any hit still ends the back-fill.
  slack_tools->set_search("", FakeSlackTools::search_reply(json::array()));
  cycle();  // cycle 3
  EXPECT_TRUE(ledger().dm_backfill_done);
  svc.clear();
  for (int i = 4; i <= 12; ++i) cycle();
  std::vector<json> expected(3, json{{"mode", "unreplied_dms"}, {"max_results", 25}, {"newer_than_days", 3}});
  EXPECT_EQ(searches(), expected);  // cycles 4, 8 and 12
  EXPECT_EQ(svc.requests("POST", "/v1/tools/slack_get_thread").size(), 9u);
}

TEST_F(PollerTest, NewRepliesAreInsertedOldestFirstAndTheMarkFollowsThem) {
  put_thread("s1");
  watch("s1|C1", "100.0");
  auto ledger_now = ledger();
  ledger_now.threads["s1|C1"].last_reply_ts = "100.5";
  save_mirror_ledger(ledger_file(), ledger_now);
  slack_tools->set_thread("C1", "100.0",
                          FakeSlackTools::thread_page({FakeSlackTools::message("100.0", "the sent message"),
                                                       FakeSlackTools::message("300", "three"),
                                                       FakeSlackTools::message("", "no ts"),
                                                       {{"ts", "400"}, {"text", nullptr}},
                                                       FakeSlackTools::message("500", ""),
                                                       FakeSlackTools::message("100.2", "older than the mark"),
                                                       FakeSlackTools::message("1000.1", "four"),
                                                       FakeSlackTools::message("200", "two")}));
  // The chat API refuses "four" once.
  bool refused = false;
  svc.on("POST", "/chat/sessions/{id}/messages", [&](const test::RecordedRequest& r) {
    if (r.json()["body_plaintext"] == "four" && !refused) {
      refused = true;
      return Reply::json(400, {{"error", "no"}});
    }
    return chat->serve(r);
  });
  cycle();
  EXPECT_EQ(inserted_bodies(), (std::vector<std::string>{"two", "three"}));
  EXPECT_EQ(ledger().threads.at("s1|C1").last_reply_ts, "300");
  EXPECT_EQ(ledger().threads.at("s1|C1").our_send_ts, "100.0");

  cycle();
  EXPECT_EQ(inserted_bodies(), (std::vector<std::string>{"two", "three", "four"}));
  EXPECT_EQ(ledger().threads.at("s1|C1").last_reply_ts, "1000.1");
  // The settings copy follows at each cycle's end.
  auto pushed = svc.requests("POST", "/v1/user/settings").back().json();
  EXPECT_EQ(parse_thread_map(pushed["slack_mirror_state"].get<std::string>()).value(), ledger().threads);

  cycle();
  EXPECT_EQ(inserted_bodies().size(), 3u);
}

// A service that answers far more than the 50 replies asked for: they are
// mirrored 50 per cycle, oldest first, and none is lost or doubled.
TEST_F(PollerTest, AHugeThreadPageIsTakenInStepsOfFifty) {
  put_thread("s1");
  watch("s1|C1", "0");
  json messages = json::array();
  for (int i = 10'000; i >= 1; --i) messages.push_back(FakeSlackTools::message(std::to_string(i), "r" + std::to_string(i)));
  slack_tools->set_thread("C1", "0", FakeSlackTools::thread_page(messages));
  cycle();
  EXPECT_EQ(inserted_bodies().size(), 50u);
  EXPECT_EQ(ledger().threads.at("s1|C1").last_reply_ts, "50");
  cycle();
  auto bodies = inserted_bodies();
  ASSERT_EQ(bodies.size(), 100u);
  EXPECT_EQ(bodies[50], "r51");
  EXPECT_EQ(bodies[99], "r100");
}

TEST_F(PollerTest, AnAnswerThatIsNotLiveEndsTheCycle) {
  for (std::string s : {"s1", "s2", "s3"}) put_thread(s);
  watch("s1|C1", "1", /*dm_backfill_done=*/false);
  watch("s2|C2", "1", false);
  watch("s3|C3", "1", false);
  // A page without "source" is not live either.
  slack_tools->set_thread("C1", "1", {{"messages", {FakeSlackTools::message("2", "x")}}});
  cycle();
  EXPECT_EQ(polled_channels(), (std::vector<std::string>{"C1"}));
  EXPECT_TRUE(searches().empty());
  EXPECT_TRUE(inserted_bodies().empty());
  EXPECT_EQ(poller->cursor(), 0u);  // moved by three, around three targets
}

TEST_F(PollerTest, EntriesOfThreadsTheServiceNoLongerListsAreDropped) {
  put_thread("s1");
  put_thread("mail", {{"channel", "email"}});
  watch("s1|C1", "1");
  watch("gone|C2", "1");
  watch("mail|C3", "1");
  cycle();
  auto now = ledger();
  EXPECT_EQ(now.threads.size(), 2u);
  EXPECT_FALSE(now.threads.contains("gone|C2"));
  EXPECT_EQ(polled_channels(), (std::vector<std::string>{"C1"}));  // a mail thread is kept, not polled
  auto pushed = svc.requests("POST", "/v1/user/settings");
  ASSERT_EQ(pushed.size(), 1u);
  EXPECT_EQ(parse_thread_map(pushed[0].json()["slack_mirror_state"].get<std::string>()).value(), now.threads);
}

TEST_F(PollerTest, ASwitchOfAccountRestoresFromTheSettingsOnce) {
  put_thread("s1");
  sign_in("acct-2", "2");
  watch("s1|C1", "10");
  watch("s1|C2", "10");
  // The settings of the second account (its bearer is "acc-2").
  const ThreadMap remote = {{"s1|C1", {"99", "20", "30", true}},  // newer marks; ourSendTs stays local
                            {"s1|C2", {"10", "5", "5", false}},   // older marks: nothing moves
                            {"s1|C9", watched("7")}};             // unknown here: joins
  tallowmere::json::Json copy = tallowmere::json::Json::object();
  copy["slack_mirror_state"] = write_thread_map(remote);
  ASSERT_TRUE(backend::patch_account_settings(*client(), copy));
  svc.clear();
  cycle();
  auto restored = ledger();
  EXPECT_EQ(restored.threads.at("s1|C1"), (ThreadState{"10", "20", "30", true}));
  EXPECT_EQ(restored.threads.at("s1|C2"), watched("10"));
  EXPECT_EQ(restored.threads.at("s1|C9"), watched("7"));
  cycle();
  EXPECT_EQ(svc.requests("GET", "/v1/user/settings").size(), 1u);

  // Back to the first account: its own (missing) settings are asked once.
  sign_in("acct-1", "1");
  cycle();
  cycle();
  EXPECT_EQ(svc.requests("GET", "/v1/user/settings").size(), 2u);
  EXPECT_EQ(svc.requests("GET", "/v1/user/settings")[1].bearer(), "acc-1");
}

// The must-show: a send recorded while a cycle waits for a thread page is
// still in the file, and in the settings copy, after that cycle saved its
// own changes.
TEST_F(PollerTest, ASendRecordedDuringACycleSurvivesIt) {
  put_thread("s1");
  put_thread("s2");
  watch("s1|C1", "1");
  slack_tools->set_thread("C1", "1", FakeSlackTools::thread_page({FakeSlackTools::message("2", "reply")}));
  auto shared = client();
  bool recorded = false;
  slack_tools->on_request([&](const test::RecordedRequest& r) {
    if (recorded || !r.path.ends_with("slack_get_thread")) return;
    recorded = true;
    record_slack_send(*shared, "s2", "D2", "5", std::string_view("T9"));
  });
  cycle();
  ASSERT_TRUE(recorded);
  EXPECT_EQ(inserted_bodies(), (std::vector<std::string>{"reply"}));
  auto now = ledger();
  EXPECT_EQ(now.threads.at("s1|C1").last_reply_ts, "2");
  EXPECT_EQ(now.threads.at("s2|T9|D2"), watched("5"));
  auto pushed = svc.requests("POST", "/v1/user/settings").back().json();
  EXPECT_EQ(parse_thread_map(pushed["slack_mirror_state"].get<std::string>()).value(), now.threads);
}

TEST_F(PollerTest, StopEndsACycleUnderWayAndNoCycleFollows) {
  for (std::string s : {"s1", "s2", "s3"}) put_thread(s);
  for (std::string c : {"C1", "C2", "C3"}) watch("s" + c.substr(1) + "|" + c, "1");
  std::thread stopper;
  slack_tools->on_request([&](const test::RecordedRequest&) {
    if (stopper.joinable()) return;
    stopper = std::thread([this] { poller->stop(); });
    // The stop is under way before this page is answered.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (!poller->stopped() && std::chrono::steady_clock::now() < deadline) std::this_thread::yield();
  });
  cycle();
  stopper.join();
  EXPECT_EQ(polled_channels().size(), 1u);
  const auto cycles = poller->cycles();
  svc.clear();
  cycle();
  cycle();
  EXPECT_EQ(poller->cycles(), cycles);
  EXPECT_EQ(svc.request_count(), 0u);
}

}  // namespace
}  // namespace tallowmere::slack
