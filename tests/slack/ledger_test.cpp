// The mirror ledger file: what its reader accepts and refuses, what a send
// records, and that two writers never lose each other's entries.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "slack/ledger.h"
#include "slack_fixture.h"
#include "util/fs.h"

namespace tallowmere::slack {
namespace {

using nlohmann::json;
using test::Reply;

ThreadState state(std::string ts, bool backfilled = false) { return {ts, ts, ts, backfilled}; }

TEST(MirrorKey, ParsesTwoOrThreeNonEmptyParts) {
  struct Case {
    std::string key;
    bool parses;
    std::string session, team, channel;
  };
  const std::vector<Case> cases = {
      {"s1|C1", true, "s1", "", "C1"},
      {"s1|T1|C1", true, "s1", "T1", "C1"},
      {"s1", false},
      {"", false},
      {"s1||C1", false},
      {"|C1", false},
      {"s1|", false},
      {"s1|T1|", false},
      {"a|b|c|d", false},
      {"a|b|c|d|e", false},
  };
  for (const auto& c : cases) {
    auto parts = parse_mirror_key(c.key);
    ASSERT_EQ(parts.has_value(), c.parses) << c.key;
    if (!parts) continue;
    EXPECT_EQ(parts->session_id, c.session);
    EXPECT_EQ(parts->team_id.value_or(""), c.team);
    EXPECT_EQ(parts->team_id.has_value(), !c.team.empty());
    EXPECT_EQ(parts->channel, c.channel);
  }
  EXPECT_EQ(mirror_key("s1", "C1", std::string_view("  T1\t")), "s1|T1|C1");
  EXPECT_EQ(mirror_key("s1", "C1", std::string_view(" \u3000 ")), "s1|C1");
  EXPECT_EQ(mirror_key("s1", "C1", std::nullopt), "s1|C1");
}

// Every shape the reader meets: the current one, the positional one of
// older versions, and damaged or foreign texts, which all read as empty.
TEST(MirrorLedgerFile, ReadsEveryShapeAndRefusesDamagedOnes) {
  const std::string entry = R"({"ourSendTs":"1.1","lastHistoryTs":"1.2","lastReplyTs":"1.3","backfilled":true})";
  const ThreadState full{"1.1", "1.2", "1.3", true};
  struct Case {
    std::string text;
    MirrorLedger expected;
  };
  const std::vector<Case> cases = {
      {R"({"threads":{}})", {}},
      {R"({"dm_backfill_done":true})", {{}, true}},
      {R"({})", {}},
      {" \n{\"threads\":{\"s|C\":" + entry + "},\"dm_backfill_done\":false,\"extra\":[1]} \t", {{{"s|C", full}}, false}},
      // The later of two entries with the same key wins.
      {R"({"threads":{"s|C":["a","a","a",false],"s|C":["b","b","b",false]}})", {{{"s|C", state("b")}}, false}},
      // Positional forms: missing trailing elements take their defaults.
      {"[{\"s|C\":" + entry + "},true]", {{{"s|C", full}}, true}},
      {"[{\"s|C\":[\"1.1\",\"1.2\",\"1.3\",true]}]", {{{"s|C", full}}, false}},
      {"[]", {}},
      // Keys that do not split into two or three parts go at load.
      {R"({"threads":{"bad":["a","a","a",false],"s||C":["a","a","a",false],"a|b|c|d":["a","a","a",false],"s|T|C":["x","x","x",false]}})",
       {{{"s|T|C", state("x")}}, false}},
      // Damaged: each of these reads as an empty ledger.
      {R"({"threads":{"s|C":{"ourSendTs":"1","lastHistoryTs":"1","lastReplyTs":"1"}}})", {}},
      {R"({"threads":{"s|C":{"ourSendTs":"1","ourSendTs":"2","lastHistoryTs":"1","lastReplyTs":"1","backfilled":false}}})", {}},
      {R"({"threads":{},"threads":{}})", {}},
      {R"({"dm_backfill_done":true,"dm_backfill_done":true})", {}},
      {R"({"dm_backfill_done":null})", {}},
      {R"({"threads":null})", {}},
      {R"({"threads":{"s|C":{"ourSendTs":1,"lastHistoryTs":"1","lastReplyTs":"1","backfilled":false}}})", {}},
      {R"({"threads":{"s|C":["1","1","1"]}})", {}},
      {R"({"threads":{"s|C":["1","1","1",false,0]}})", {}},
      {R"([{},true,1])", {}},
      {R"({"threads":{}} x)", {}},
      {R"("threads")", {}},
      {"{\"threads\":{\"s|C\":" + entry.substr(0, 30), {}},  // torn
      {"", {}},
  };
  test::TempDir dir;
  const auto file = dir / "slack_mirror.json";
  for (const auto& c : cases) {
    std::ofstream(file, std::ios::trunc | std::ios::binary) << c.text;
    EXPECT_EQ(load_mirror_ledger(file), c.expected) << c.text;
  }
  std::filesystem::remove(file);
  EXPECT_EQ(load_mirror_ledger(file), MirrorLedger{});
}

TEST(MirrorLedgerFile, AFileBeyondTheSizeLimitIsNotRead) {
  test::TempDir dir;
  const auto file = dir / "slack_mirror.json";
  MirrorLedger ledger{{{"s|C", state("1")}}, true};
  save_mirror_ledger(file, ledger);
  ASSERT_EQ(load_mirror_ledger(file), ledger);
  // Valid text followed by white space: only its size is wrong.
  std::filesystem::resize_file(file, k_max_ledger_bytes + 1);
  {
    std::fstream f(file, std::ios::in | std::ios::out | std::ios::binary);
    f.seekp(static_cast<std::streamoff>(mirror_ledger_text(ledger).size()));
    f << std::string(1, ' ');
  }
  EXPECT_EQ(load_mirror_ledger(file), MirrorLedger{});
}

TEST(MirrorLedgerFile, SavedTextIsCompactAndReadsBack) {
  test::TempDir dir;
  const auto file = dir / "slack_mirror.json";
  MirrorLedger ledger{{{"s|T|C", {"1.1", "1.2", "1.3", false}}, {"s\"q|C", state("2")}}, true};
  save_mirror_ledger(file, ledger);
  const std::string text = fs::read_file(file).value();
  EXPECT_EQ(text.find_first_of(" \n"), std::string::npos);
  EXPECT_TRUE(text.starts_with("{\"threads\":{")) << text;
  EXPECT_TRUE(text.ends_with("},\"dm_backfill_done\":true}")) << text;
  EXPECT_NE(text.find(R"("s|T|C":{"ourSendTs":"1.1","lastHistoryTs":"1.2","lastReplyTs":"1.3","backfilled":false})"),
            std::string::npos);
  EXPECT_EQ(load_mirror_ledger(file), ledger);
  EXPECT_EQ(std::filesystem::status(file).permissions() & std::filesystem::perms::all,
            std::filesystem::perms::owner_read | std::filesystem::perms::owner_write);
  EXPECT_FALSE(std::filesystem::exists(dir / "slack_mirror.json.tmp"));
}

using RecordTest = test::SlackFixture;

TEST_F(RecordTest, ASendIsRecordedOnceAndPushedAsAJsonString) {
  record_slack_send(*client(), "s1", "D1", "1700000000.000100", std::string_view(" T1 "));
  const MirrorLedger first{{{"s1|T1|D1", state("1700000000.000100")}}, false};
  EXPECT_EQ(load_mirror_ledger(ledger_file()), first);
  auto pushes = svc.requests("POST", "/v1/user/settings");
  ASSERT_EQ(pushes.size(), 1u);
  const json body = pushes[0].json();
  ASSERT_TRUE(body["slack_mirror_state"].is_string()) << body.dump();
  EXPECT_EQ(body["slack_mirror_state"].get<std::string>(), write_thread_map(first.threads));
  EXPECT_EQ(pushes[0].bearer(), "acc-1");

  // The same conversation from the same thread again: nothing moves, nothing
  // is written or pushed.
  const auto before = ledger_bytes();
  record_slack_send(*client(), "s1", "D1", "1700000099.000000", std::string_view("T1"));
  EXPECT_EQ(ledger_bytes(), before);
  EXPECT_EQ(svc.requests("POST", "/v1/user/settings").size(), 1u);

  // A blank team gives the two-part key; empty arguments record nothing.
  record_slack_send(*client(), "s1", "D1", "5", std::string_view("   "));
  record_slack_send(*client(), "", "D1", "5", std::nullopt);
  record_slack_send(*client(), "s1", "", "5", std::nullopt);
  record_slack_send(*client(), "s1", "D1", "", std::nullopt);
  auto ledger = load_mirror_ledger(ledger_file());
  EXPECT_EQ(ledger.threads.size(), 2u);
  EXPECT_EQ(ledger.threads.at("s1|D1"), state("5"));
  EXPECT_EQ(svc.requests("POST", "/v1/user/settings").size(), 2u);
}

TEST_F(RecordTest, AFailingSettingsPushKeepsTheSavedEntry) {
  for (int i = 0; i < 3; ++i) svc.enqueue("POST", "/v1/user/settings", Reply::json(503, {{"error", "busy"}}));
  record_slack_send(*client(), "s1", "D1", "7.5", std::nullopt);
  EXPECT_EQ(svc.requests("POST", "/v1/user/settings").size(), 3u);
  EXPECT_EQ(load_mirror_ledger(ledger_file()).threads.at("s1|D1"), state("7.5"));
}

TEST_F(RecordTest, EachAccountHasItsOwnLedger) {
  record_slack_send(*client(), "s1", "D1", "1", std::nullopt);
  const auto first = ledger_file();
  sign_in("acct-2", "2");
  EXPECT_NE(ledger_file(), first);
  EXPECT_TRUE(load_mirror_ledger(*store).threads.empty());
  ASSERT_TRUE(store->remove("account_id"));
  EXPECT_EQ(ledger_file().parent_path().filename(), "_unscoped");
}

TEST_F(RecordTest, SendsRecordedAtOnceAreAllKept) {
  auto shared = client();
  std::vector<std::thread> senders;
  for (int i = 0; i < 8; ++i) {
    senders.emplace_back([shared, i] { record_slack_send(*shared, "s" + std::to_string(i), "D", "1", std::nullopt); });
  }
  for (auto& t : senders) t.join();
  EXPECT_EQ(load_mirror_ledger(ledger_file()).threads.size(), 8u);
}

// A poller that read the file, then saved its own copy, must not drop what
// a send recorded between the two; what the poller removed on purpose stays
// removed.
TEST(MirrorLedgerMerge, EntriesRecordedMeanwhileSurviveThePollersSave) {
  test::TempDir dir;
  const auto file = dir / "slack_mirror.json";
  save_mirror_ledger(file, {{{"s1|C1", state("1")}, {"gone|C2", state("1")}}, false});

  MirrorLedger poller = load_mirror_ledger(file);
  ThreadMap base = poller.threads;
  poller.threads.erase("gone|C2");
  poller.threads.at("s1|C1").last_reply_ts = "2";
  poller.dm_backfill_done = true;

  // A send records into the file while the poller waits on the network.
  auto other = load_mirror_ledger(file);
  other.threads.emplace("s3|C3", state("3"));
  save_mirror_ledger(file, other);

  save_mirror_ledger_merging(file, poller, base);
  const MirrorLedger expected{{{"s1|C1", {"1", "1", "2", false}}, {"s3|C3", state("3")}}, true};
  EXPECT_EQ(load_mirror_ledger(file), expected);
  EXPECT_EQ(poller, expected);
  EXPECT_EQ(base, expected.threads);
}

}  // namespace
}  // namespace tallowmere::slack
