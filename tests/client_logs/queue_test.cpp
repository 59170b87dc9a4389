// The client-log record, the bounded queue and its file, the splitting of
// long reports, and the two commands through which the UI records.
#include <gtest/gtest.h>

#include <thread>

#include <fmt/format.h>
#include <vector>

#include "client_logs/client_logs.h"
#include "ipc/dispatcher.h"
#include "shell/headless/headless_shell.h"
#include "support.h"
#include "util/json.h"
#include "util/log.h"
#include "util/text.h"

namespace tallowmere::client_logs {
namespace {

using testing_support::ClientLogTest;
using testing_support::repeat;

// The three strings go in; the three counts are the lengths expected after cutting, in characters.
struct LimitCase {
  const char* name;
  std::string area;
  std::string event;
  std::string value;
  std::size_t area_chars;
  std::size_t event_chars;
  std::size_t value_chars;
};

TEST(ClientLogEventTest, EveryFieldIsCutToItsLimitInCharactersNotBytes) {
  // The limits are 64, 500 and 200 characters for area, event and context value. The third case
  // tells characters from bytes: 64 times "区" takes 192 bytes and must still stay whole. The
  // fourth is one character over in each field.
  const std::vector<LimitCase> cases = {
      {"ascii over", repeat("a", 70), repeat("e", 600), repeat("v", 250), 64, 500, 200},
      {"within", "auth", "signed in", "x", 4, 9, 1},
      {"multi-byte stays whole", repeat("区", 64), repeat("中", 500), repeat("é", 200), 64, 500, 200},
      {"multi-byte over", repeat("区", 65), repeat("中", 501), repeat("😀", 201), 64, 500, 200},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto event = build_client_log_event("2026-01-01T00:00:00.000Z", c.area, c.event, Context{{"k", c.value}});
    EXPECT_EQ(utf8_length(event.area), c.area_chars);
    EXPECT_EQ(utf8_length(event.event), c.event_chars);
    ASSERT_TRUE(event.context.has_value());
    EXPECT_EQ(utf8_length(event.context->at("k")), c.value_chars);
    // A cut in the middle of a character would leave broken UTF-8. The prefix checks below show
    // that text is lost only at the end.
    EXPECT_TRUE(is_valid_utf8(event.event));
    EXPECT_TRUE(c.area.starts_with(event.area));
    EXPECT_TRUE(c.event.starts_with(event.event));
  }
}

TEST(ClientLogEventTest, KeysThatBecomeEqualWhenCutKeepTheValueOfTheHigherKey) {
  const std::string stem = repeat("k", 64);
  // Both keys have 65 characters and shrink to the same 64. One entry is left, and it holds the
  // value of the key that sorts last.
  const auto event = build_client_log_event("t", "a", "e", Context{{stem + "a", "first"}, {stem + "b", "second"}});
  ASSERT_TRUE(event.context.has_value());
  ASSERT_EQ(event.context->size(), 1u);
  EXPECT_EQ(event.context->at(stem), "second");
}

TEST(ClientLogEventTest, AnEmptyContextIsNone) {
  EXPECT_FALSE(build_client_log_event("t", "a", "e", Context{}).context.has_value());
  EXPECT_FALSE(build_client_log_event("t", "a", "e", std::nullopt).context.has_value());
}

TEST(ClientLogEventTest, TimestampsAreUtcWithMilliseconds) {
  using namespace std::chrono;
  // 1'700'000'000 seconds give the date and time, and the remaining 123 milliseconds follow the
  // point. The next case shows that 5 is padded to .005.
  EXPECT_EQ(format_client_log_ts(Clock::WallTime{milliseconds{1'700'000'000'123}}), "2023-11-14T22:13:20.123Z");
  EXPECT_EQ(format_client_log_ts(Clock::WallTime{milliseconds{5}}), "1970-01-01T00:00:00.005Z");
}

TEST(ClientLogQueueFileTest, KeysInDeclarationOrderContextOnlyWhenPresentCompact) {
  std::deque<ClientLogEvent> queue;
  queue.push_back(build_client_log_event("t1", "fe", "plain \"quoted\"", std::nullopt));
  // The keys are given as z, a but written as a, z: the context is sorted, while the fields of the
  // event keep their fixed order.
  queue.push_back(build_client_log_event("t2", "tracing", "x", Context{{"z", "1"}, {"a", "2"}}));
  const std::string bytes = serialize_client_log_queue(queue);
  EXPECT_EQ(bytes,
            R"([{"ts":"t1","area":"fe","event":"plain \"quoted\""},)"
            R"({"ts":"t2","area":"tracing","event":"x","context":{"a":"2","z":"1"}}])");
  auto back = parse_client_log_queue(bytes);
  ASSERT_TRUE(back.has_value());
  EXPECT_EQ(*back, queue);
}

TEST(ClientLogQueueFileTest, AnyMalformedElementRejectsTheWholeFile) {
  // In turn: no event, an event that is a number, a context value that is a number, an object in
  // place of the list, cut-off JSON, and an empty file. None of them may yield a partial queue.
  for (const char* text : {R"([{"ts":"t","area":"a"}])", R"([{"ts":"t","area":"a","event":1}])",
                           R"([{"ts":"t","area":"a","event":"e","context":{"k":2}}])", R"({"ts":"t"})", "[", ""}) {
    SCOPED_TRACE(text);
    EXPECT_FALSE(parse_client_log_queue(text).has_value());
  }
  // A null context and an unknown key are accepted; the null reads as no context.
  auto with_null = parse_client_log_queue(R"([{"ts":"t","area":"a","event":"e","context":null,"extra":3}])");
  ASSERT_TRUE(with_null.has_value());
  EXPECT_FALSE(with_null->front().context.has_value());
}

TEST_F(ClientLogTest, APushBeforeTheStateExistsLeavesNothing) {
  // The early event is dropped, not held back: no file appears, and the queue is still empty once
  // the state is installed.
  push_client_log("auth", "too early");
  EXPECT_FALSE(std::filesystem::exists(temp_.path() / std::string(k_queue_file)));
  auto state = install_state();
  EXPECT_TRUE(state->queue.empty());
}

TEST_F(ClientLogTest, TheQueueKeepsTheNewest500InPushOrderAndTheFileMirrorsIt) {
  auto state = install_state();
  // One push more than the queue holds, so "event 0" falls out at the front and "event 1" becomes
  // the oldest.
  for (int i = 0; i < 501; ++i) push_client_log("tracing", fmt::format("event {}", i));
  const auto file = queue_file();
  ASSERT_EQ(file.size(), 500u);
  EXPECT_EQ(file.front().event, "event 1");
  EXPECT_EQ(file.back().event, "event 500");
  std::lock_guard guard(state->lock);
  EXPECT_EQ(file, state->queue);
}

TEST_F(ClientLogTest, APushRecordsTheSecondsSinceTheStateWasCreated) {
  auto state = install_state();
  // 100.9 seconds count as 100, because only whole seconds are kept.
  clock_->advance(std::chrono::milliseconds{100'900});
  push_client_log("auth", "x");
  std::lock_guard guard(state->lock);
  EXPECT_EQ(state->last_push_s, 100u);
  EXPECT_EQ(state->queue.back().ts, format_client_log_ts(clock_->now()));
}

// Saves that run at the same time must not share a temporary file, and the
// file must end up holding the newest queue, not an older snapshot.
TEST_F(ClientLogTest, ConcurrentPushesLeaveTheFileEqualToTheQueue) {
  auto state = install_state();
  std::vector<std::thread> threads;
  // 8 threads with 40 pushes each make 320 events. That is below the limit of 500, so nothing is
  // dropped for space and a lower count would mean a lost push.
  for (int t = 0; t < 8; ++t) {
    threads.emplace_back([t] {
      for (int i = 0; i < 40; ++i) push_client_log("tracing", fmt::format("thread {} event {}", t, i));
    });
  }
  // All pushes have to be finished before the file is read; otherwise a later save could make file
  // and queue differ.
  for (auto& thread : threads) thread.join();
  const auto file = queue_file();
  std::lock_guard guard(state->lock);
  EXPECT_EQ(state->queue.size(), 320u);
  EXPECT_EQ(file, state->queue);
  EXPECT_FALSE(std::filesystem::exists(temp_.path() / (std::string(k_queue_file) + ".tmp")));
}

TEST_F(ClientLogTest, AFailedRenameStillWritesTheFileDirectly) {
  install_state();
  // EXDEV is the error a rename gives across file systems. While this object lives, the save
  // cannot move its temporary file into place and has to write the target itself, then leave no
  // temporary file behind.
  fs::testing::ScopedRenameFailure failure(EXDEV);
  push_client_log("auth", "kept");
  const auto file = queue_file();
  ASSERT_EQ(file.size(), 1u);
  EXPECT_EQ(file.front().event, "kept");
  EXPECT_FALSE(std::filesystem::exists(temp_.path() / (std::string(k_queue_file) + ".tmp")));
}

TEST_F(ClientLogTest, AHangReportBecomesHangEventsOnePerPiece) {
  install_state();
  // The name has 13 characters and 10 are set aside for the numbering, so a piece holds 500 - 13 -
  // 10 = 477. The 1200 characters become 477, 477 and 246.
  push_hang_report("hang-2026.txt", repeat("x", 1200));
  const auto file = queue_file();
  ASSERT_EQ(file.size(), 3u);
  for (const auto& event : file) EXPECT_EQ(event.area, "hang");
  EXPECT_TRUE(file[0].event.starts_with("hang-2026.txt [1/3]: "));
}

// The inputs are given as lengths only; pieces and ellipsis are the expected outcome, with
// ellipsis telling whether the last piece ends in the mark for cut text.
struct ChunkCase {
  const char* name;
  std::size_t label_chars;
  std::size_t text_chars;
  std::size_t pieces;
  bool ellipsis;
};

TEST(ChunkLogMessageTest, PiecesHeadersAndTheEllipsis) {
  // A single piece needs label + 2 + text to be at most 500, so 10 + 2 + 488 just fits. Beyond
  // that, each piece holds 500 - 10 - 10 = 480 characters, where the second 10 is the length of "
  // [10/10]: ". So 490 gives 480 + 10, and 4800 fills ten pieces exactly. At 10'000 the limit of
  // ten pieces cuts the text. A label of 495 leaves no room for numbering.
  const std::vector<ChunkCase> cases = {
      {"exactly fits", 10, 488, 1, false}, {"one over", 10, 490, 2, false}, {"ten full", 10, 4800, 10, false},
      {"too long", 10, 10'000, 10, true},  {"huge label", 495, 1000, 1, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string label = repeat("L", c.label_chars);
    const std::string text = repeat("t", c.text_chars);
    const auto pieces = chunk_log_message(label, text);
    ASSERT_EQ(pieces.size(), c.pieces);
    for (const auto& piece : pieces) EXPECT_LE(utf8_length(piece), 500u);
    EXPECT_EQ(pieces.back().ends_with("\u2026"), c.ellipsis);
  }
}

TEST(ChunkLogMessageTest, ExactPieces) {
  const std::string label = "crash-0001";  // 10 characters
  EXPECT_EQ(chunk_log_message(label, repeat("a", 488)), std::vector<std::string>{label + ": " + repeat("a", 488)});
  EXPECT_EQ(utf8_length(chunk_log_message(label, repeat("a", 488))[0]), 500u);

  // " [1/2]: " is only 8 characters long, yet the first piece still stops at 480 rather than 482:
  // the room is reckoned with the longest numbering.
  const std::string text = repeat("a", 480) + repeat("b", 10);
  EXPECT_EQ(chunk_log_message(label, text),
            (std::vector<std::string>{label + " [1/2]: " + repeat("a", 480), label + " [2/2]: " + repeat("b", 10)}));

  // The ellipsis takes the place of the last character, so the tenth piece has 479 + 1 and is
  // still exactly 500 long with its header. The three-byte characters show again that bytes are
  // not counted.
  const auto ten = chunk_log_message(label, repeat("中", 10'000));
  ASSERT_EQ(ten.size(), 10u);
  EXPECT_EQ(ten[8], label + " [9/10]: " + repeat("中", 480));
  EXPECT_EQ(ten[9], label + " [10/10]: " + repeat("中", 479) + "\u2026");

  // 495 characters and ": " leave 3, so one piece keeps "xxx" and the rest is lost without an
  // ellipsis.
  const std::string long_label = repeat("L", 495);
  EXPECT_EQ(chunk_log_message(long_label, repeat("x", 50)),
            std::vector<std::string>{long_label + ": " + repeat("x", 3)});
}

// The two commands through the real dispatcher.
class ClientLogCommandTest : public ClientLogTest {
 protected:
  // Sends a command through bridge_invoke and turns the answer into "ok ..." or "err ...". The
  // responder writes to a local by reference, so the answer has to arrive before this returns. A
  // command that does not answer leaves "unanswered", which matches no expectation.
  std::string invoke(std::string name, json::Json args) {
    std::string result = "unanswered";
    ipc::Invocation inv;
    inv.name = std::move(name);
    inv.payload = std::move(args);
    inv.window = "main";
    inv.shell = &shell_;
    inv.responder = ipc::Responder([&](std::expected<std::string, json::OrderedJson> answer) {
      result = answer ? "ok " + *answer : "err " + json::dump(answer.error());
    });
    ipc::bridge_invoke(std::move(inv));
    return result;
  }
  // Each invocation holds a plain pointer to it, so it belongs to the fixture and outlives them.
  shell::HeadlessShell shell_;
};

TEST_F(ClientLogCommandTest, ClientLogRecordsOneEventAndTreatsAnEmptyContextAsNone) {
  auto state = install_state();
  struct Case {
    json::Json args;
    bool context;
  };
  // A missing, a null and an empty context must all be recorded as none. Only the last case has
  // something in it.
  const std::vector<Case> cases = {
      {{{"area", "auth"}, {"event", "e1"}}, false},
      {{{"area", "auth"}, {"event", "e2"}, {"context", nullptr}}, false},
      {{{"area", "auth"}, {"event", "e3"}, {"context", json::Json::object()}}, false},
      {{{"area", "auth"}, {"event", "e4"}, {"context", {{"step", "two"}}}}, true},
  };
  for (const auto& c : cases) EXPECT_EQ(invoke("client_log", c.args), "ok null");
  const auto file = queue_file();
  ASSERT_EQ(file.size(), 4u);
  for (std::size_t i = 0; i < 4; ++i) EXPECT_EQ(file[i].context.has_value(), cases[i].context) << i;
  EXPECT_EQ(file[3].context->at("step"), "two");
  const auto bytes = fs::read_file(temp_.path() / std::string(k_queue_file));
  // Looks at the bytes as well, to show that the empty object is not written.
  EXPECT_EQ(bytes->find("\"context\":{}"), std::string::npos);
}

TEST_F(ClientLogCommandTest, ClientLogWithABadContextIsRejectedAndRecordsNothing) {
  install_state();
  // Records a valid event first, so that the file has content which the rejected call could
  // change.
  ASSERT_EQ(invoke("client_log", {{"area", "auth"}, {"event", "first"}}), "ok null");
  const auto before = fs::read_file(temp_.path() / std::string(k_queue_file)).value_or("");
  // Context values must be strings. The number 1 rejects the whole command, and the error names
  // the field.
  const auto answer = invoke("client_log", {{"area", "auth"}, {"event", "e"}, {"context", {{"n", 1}}}});
  EXPECT_TRUE(answer.starts_with("err ")) << answer;
  EXPECT_NE(answer.find("context"), std::string::npos);
  EXPECT_EQ(fs::read_file(temp_.path() / std::string(k_queue_file)).value_or(""), before);
}

TEST_F(ClientLogCommandTest, FeLogRecordsAnEventOnlyForTheExactLevelError) {
  install_state();
  std::vector<std::string> lines;
  // The sink refers to the local vector, so it is taken off again below, before the vector goes
  // away.
  log::set_console_sink([&](std::string_view line) { lines.emplace_back(line); });
  // The second value is the level expected in the log line. Levels are matched exactly: "ERROR"
  // and "Error" are not recognised and are logged as INFO.
  const std::vector<std::pair<std::string, std::string>> levels = {
      {"ERROR", "INFO"}, {"Error", "INFO"}, {"info", "INFO"}, {"warn", "WARN"}, {"error", "ERROR"}};
  for (const auto& [level, shown] : levels) {
    lines.clear();
    EXPECT_EQ(invoke("fe_log", {{"level", level}, {"message", "ui said " + level}}), "ok null");
    ASSERT_EQ(lines.size(), 1u) << level;
    EXPECT_NE(lines[0].find(shown), std::string::npos) << lines[0];
    EXPECT_NE(lines[0].find(" fe: "), std::string::npos) << lines[0];
  }
  log::set_console_sink(nullptr);
  const auto file = queue_file();
  // Five messages were logged, but only the one with level "error" went into the queue.
  ASSERT_EQ(file.size(), 1u);
  EXPECT_EQ(file[0].area, "fe");
  EXPECT_EQ(file[0].event, "ui said error");
  EXPECT_FALSE(file[0].context.has_value());
}

}  // namespace
}  // namespace tallowmere::client_logs
