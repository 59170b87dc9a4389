// The edges of a run: start-up after a clean, a killed and a crashed run,
// crash reports, the orderly exit and the logging layer.
#include <gtest/gtest.h>

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fstream>
#include <stdexcept>

#include "client_logs/crash.h"
#include "client_logs/session.h"
#include "support.h"
#include "util/json.h"
#include "util/log.h"
#include "util/text.h"
#include "util/uuid.h"

namespace tallowmere::client_logs {
namespace {

namespace stdfs = std::filesystem;
using testing_support::ClientLogTest;
using testing_support::plain_fault_handling;
using testing_support::repeat;
using testing_support::write_through_null;

// Plays several runs of the program in one test: each start() on the same folder is a new run that
// finds what the previous one left.
class SessionTest : public ClientLogTest {
 protected:
  // A folder of its own below temp_, apart from the queue file that install_state() works with in
  // temp_ itself.
  stdfs::path dir() const { return temp_.path() / "client"; }
  stdfs::path logs() const { return dir() / std::string(k_logs_folder); }

  // Does the start-up only and does not put the state into the global slot. A test that wants
  // on_exit_event() to act must first call set_client_log_state().
  std::shared_ptr<ClientLogState> start() {
    auto state = init_client_logs(dir(), clock_);
    return state;
  }
  // A missing or malformed file reads as an empty queue, so comparing it with a queue that has
  // events fails.
  std::deque<ClientLogEvent> file_queue() {
    auto bytes = fs::read_file(dir() / std::string(k_queue_file));
    if (!bytes) return {};
    return parse_client_log_queue(*bytes).value_or(std::deque<ClientLogEvent>{});
  }
  void write(const stdfs::path& path, std::string_view bytes) {
    stdfs::create_directories(path.parent_path());
    std::ofstream(path, std::ios::binary) << bytes;
  }
};

TEST_F(SessionTest, FirstStartRecordsNothingAndMarksTheRunUnclean) {
  auto state = start();
  EXPECT_TRUE(state->queue.empty());
  EXPECT_FALSE(state->last_push_s.has_value());
  EXPECT_TRUE(is_uuid(state->session_id));
  // The file is written even when there are no events. The fallback "?" keeps a missing file from
  // passing.
  EXPECT_EQ(fs::read_file(dir() / std::string(k_queue_file)).value_or("?"), "[]");
  auto marker = read_session_marker(dir() / std::string(k_session_file));
  ASSERT_TRUE(marker.has_value());
  EXPECT_EQ(marker->session_id, state->session_id);
  // The marker says unclean from the start and is changed only by an orderly exit, so a run that
  // is killed needs no last action to be noticed.
  EXPECT_FALSE(marker->clean_exit);
  EXPECT_EQ(fs::read_file(dir() / std::string(k_session_file)).value(),
            R"({"session_id":")" + state->session_id + R"(","clean_exit":false})");
}

TEST_F(SessionTest, AnOrderlyExitIsNotReportedAndAnUncleanOneIs) {
  auto first = start();
  // on_exit_event() works on the state in the slot, so this must come before it. The slot is
  // emptied afterwards, as it would be in a new process.
  set_client_log_state(first);
  on_exit_event();
  testing::reset_client_log_state();
  auto second = start();
  EXPECT_TRUE(second->queue.empty());

  // The second run ends without its exit event.
  auto third = start();
  ASSERT_EQ(third->queue.size(), 1u);
  EXPECT_EQ(third->queue[0].area, "lifecycle");
  EXPECT_EQ(third->queue[0].event, "previous_session_abnormal_exit");
  // The id is that of the second run, whose start replaced the marker of the first.
  EXPECT_EQ(third->queue[0].context, (Context{{"prev_session_id", second->session_id}}));
  // The report is pushed during start-up, before the clock moves, hence 0. A start that pushes
  // nothing leaves this unset.
  EXPECT_EQ(third->last_push_s, 0u);
  EXPECT_EQ(file_queue(), third->queue);
}

TEST_F(SessionTest, TheQueueOfThePreviousRunIsReloadedAndAMalformedOneStartsEmpty) {
  write(dir() / std::string(k_queue_file), R"([{"ts":"t","area":"auth","event":"kept"}])");
  EXPECT_EQ(start()->queue.size(), 1u);
  // The first element is valid, but the broken second one makes the whole file count as malformed,
  // so "kept" is lost too.
  write(dir() / std::string(k_queue_file), R"([{"ts":"t","area":"auth","event":"kept"},{"ts":1}])");
  // Replaces the unclean marker left by the start above. With that marker in place, an
  // abnormal-exit event would be added and the queue would not be empty. An unreadable marker
  // reports nothing.
  write(dir() / std::string(k_session_file), "not json");
  EXPECT_TRUE(start()->queue.empty());
}

TEST_F(SessionTest, CrashReportsBecomeEventsOnceAndOnlyTheNewest20AreKept) {
  // The numbers are padded to two digits, so that the order of the names is the order of time.
  for (int i = 0; i < 25; ++i) {
    write(logs() / fmt::format("crash-2026-01-01T00-00-{:02}.000.txt", i), fmt::format("panicked at ?: {}", i));
  }
  // The next three are not crash reports: another prefix, a capital C and another extension. None
  // may yield an event.
  write(logs() / "hang-2026-01-01T00-00-00.txt", "a hang");
  write(logs() / "Crash-2026-01-01T00-00-00.000.txt", "wrong case");
  write(logs() / "crash-2026-01-01T00-00-00.000.log", "other extension");
  // This is a crash report by name, but its bytes are not UTF-8. It must be reported as
  // "(unreadable)" instead of being skipped, and its name sorts last.
  write(logs() / "crash-2026-01-01T00-00-99.999.txt", "\xff\xfe not utf-8");

  auto state = start();
  // The 25 numbered reports and the unreadable one, in order of name. All are reported, including
  // those deleted in the same start-up.
  ASSERT_EQ(state->queue.size(), 26u);
  EXPECT_EQ(state->queue[0].event, "crash-2026-01-01T00-00-00.000.txt: panicked at ?: 0");
  EXPECT_EQ(state->queue[25].event, "crash-2026-01-01T00-00-99.999.txt: (unreadable)");
  for (const auto& event : state->queue) EXPECT_EQ(event.area, "crash");

  std::size_t crash_files = 0;
  for (const auto& entry : stdfs::directory_iterator(logs())) {
    const auto name = entry.path().filename().string();
    if (name.starts_with("crash-") && name.ends_with(".txt")) ++crash_files;
  }
  // Of 26 reports the oldest six, 00 to 05, are deleted, which is why 05 is gone and 06 is the
  // first one kept.
  EXPECT_EQ(crash_files, 20u);
  EXPECT_FALSE(stdfs::exists(logs() / "crash-2026-01-01T00-00-05.000.txt"));
  EXPECT_TRUE(stdfs::exists(logs() / "crash-2026-01-01T00-00-06.000.txt"));
  EXPECT_TRUE(stdfs::exists(logs() / "hang-2026-01-01T00-00-00.txt"));
  const auto seen = json::parse_strict(fs::read_file(dir() / std::string(k_crashes_seen_file)).value());
  ASSERT_TRUE(seen.has_value());
  // All 26 reports are noted as seen, although only 20 files are left.
  EXPECT_EQ(seen->size(), 26u);

  // Nothing new: nothing reported, neither file touched.
  const auto seen_before = stdfs::last_write_time(dir() / std::string(k_crashes_seen_file));
  on_exit_event();  // no state in the slot: does nothing
  // Lets the next call mark the run as clean. Otherwise the following start would add an
  // abnormal-exit event to the 26.
  set_client_log_state(state);
  on_exit_event();
  auto again = start();
  EXPECT_TRUE(again->queue.size() == 26u);  // the saved queue, nothing added
  EXPECT_EQ(stdfs::last_write_time(dir() / std::string(k_crashes_seen_file)), seen_before);
}

TEST_F(SessionTest, ALongCrashReportIsSplitIntoTenEvents) {
  // About 24'000 characters. The name takes 33 and the numbering 10, so a piece holds 457 and ten
  // pieces hold 4570; the rest is cut and marked with an ellipsis.
  write(logs() / "crash-2026-01-01T00-00-00.000.txt", "panicked at ?: x\n" + repeat("frame\n", 4000));
  auto state = start();
  ASSERT_EQ(state->queue.size(), 10u);
  EXPECT_TRUE(state->queue[9].event.ends_with("\u2026"));
  EXPECT_TRUE(state->queue[0].event.starts_with("crash-2026-01-01T00-00-00.000.txt [1/10]: panicked at ?: x"));
}

// The logging layer: which ERROR events become "tracing" events.
TEST_F(SessionTest, OnlyRealErrorEventsOfOtherTargetsAreForwarded) {
  auto state = install_state();
  struct Case {
    log::Level level;
    std::string target;
    std::string message;
    bool forwarded;
  };
  // The forwarded targets are matched against the areas that have their own way into the queue:
  // hang reports and UI errors are already pushed as "hang" and "fe". Errors of the client logs
  // themselves are left out too, as are blank messages and lower levels. The last case shows that
  // spaces matter only for the blank check and are kept in the event.
  const std::vector<Case> cases = {
      {log::Level::Error, "tallowmere_lib::backend::chat", "stream failed", true},
      {log::Level::Error, "tallowmere_lib::backend::client_logs", "upload failed", false},
      {log::Level::Error, "hang", "renderer hang report written", false},
      {log::Level::Error, "fe", "ui error", false},
      {log::Level::Error, "auth", " \t\n", false},
      {log::Level::Warn, "auth", "refresh failed", false},
      {log::Level::Error, "auth", "  refresh failed  ", true},
  };
  // Calls the layer directly, without the log pipeline; the next test covers the way through
  // log::error.
  for (const auto& c : cases) client_log_layer(c.level, c.target, c.message, {});
  ASSERT_EQ(state->queue.size(), 2u);
  EXPECT_EQ(state->queue[0].area, "tracing");
  EXPECT_EQ(state->queue[0].event, "stream failed");
  EXPECT_EQ(state->queue[0].context, (Context{{"target", "tallowmere_lib::backend::chat"}}));
  EXPECT_EQ(state->queue[1].event, "  refresh failed  ");
}

TEST_F(SessionTest, TheLayerOnThePipelineForwardsALoggedError) {
  auto state = install_state();
  log::set_console_sink([](std::string_view) {});
  install_client_log_layer();
  log::error("tallowmere_lib::app", "window creation failed", {{"error", "boom"}});
  // The hook and the sink are global, so both are removed to keep later tests from logging through
  // them.
  log::set_hook(nullptr);
  log::set_console_sink(nullptr);
  ASSERT_EQ(state->queue.size(), 1u);
  EXPECT_EQ(state->queue[0].event, "window creation failed");
}

TEST(CrashStampTest, FixedWidthUtcWithDashes) {
  // The time uses dashes in place of colons, as it becomes part of a file name. The width never
  // varies, which lets reports be sorted by name; the second case pads 7 to .007 and falls on a
  // leap day.
  EXPECT_EQ(crash_stamp(1'700'000'000'123), "2023-11-14T22-13-20.123");
  EXPECT_EQ(crash_stamp(951'782'400'007), "2000-02-29T00-00-00.007");
}

// A child process that installs the handlers and then fails in one way.
enum class Failure { NullWrite, Abort, UncaughtException, Killed };

// Being volatile, the pointer has to be read at run time, so the compiler cannot work out in
// advance that the call throws.
void (*volatile g_thrower)() = [] { throw std::runtime_error("the disk caught fire"); };

// Ends the process in the chosen way. An exception that leaves the noexcept lambda calls
// std::terminate, and pause() waits for the parent's SIGKILL. If a failure does not end the
// process, _exit(0) does, and the parent's check for a signal then fails.
[[noreturn]] void fail(Failure failure) {
  switch (failure) {
    case Failure::NullWrite: write_through_null(); break;
    case Failure::Abort: std::abort();
    case Failure::UncaughtException: [&]() noexcept { g_thrower(); }(); break;
    case Failure::Killed: ::pause(); break;
  }
  ::_exit(0);
}

// One way to fail, the signal the parent must see in the wait status, and the text expected in the
// report.
struct CrashCase {
  const char* name;
  Failure failure;
  int signal;
  const char* payload;  // empty: no crash report expected
};

class CrashChildTest : public SessionTest, public ::testing::WithParamInterface<CrashCase> {};

TEST_P(CrashChildTest, TheNextStartReportsHowTheChildEnded) {
  const CrashCase c = GetParam();
  int ready[2];
  ASSERT_EQ(::pipe(ready), 0);
  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    // A run of the program: start-up, the handlers, then the failure.
    plain_fault_handling();
    (void)init_client_logs(dir(), clock_);
    // Done before the byte is sent, so the parent knows that both the marker and the handlers are
    // in place.
    install_crash_handlers(logs());
    const char byte = 1;
    (void)::write(ready[1], &byte, 1);
    fail(c.failure);
  }
  ::close(ready[1]);
  char byte = 0;
  // Waits until the child is ready, so the kill below cannot arrive before the marker is written.
  // The parent's write end is closed by now, so a child that dies early makes read() return 0
  // instead of blocking.
  ASSERT_EQ(::read(ready[0], &byte, 1), 1);
  ::close(ready[0]);
  if (c.failure == Failure::Killed) ::kill(child, SIGKILL);
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  ASSERT_TRUE(WIFSIGNALED(status));
  EXPECT_EQ(WTERMSIG(status), c.signal);
  // Must be read before start(), which replaces the marker with that of the new run.
  const auto child_marker = read_session_marker(dir() / std::string(k_session_file));
  ASSERT_TRUE(child_marker.has_value());

  auto next = start();
  std::vector<ClientLogEvent> crashes;
  std::vector<ClientLogEvent> lifecycle;
  for (const auto& event : next->queue) {
    if (event.area == "crash") crashes.push_back(event);
    if (event.area == "lifecycle") lifecycle.push_back(event);
  }
  // Every way of failing leaves the marker unclean, so this event appears with or without a crash
  // report.
  ASSERT_EQ(lifecycle.size(), 1u);
  EXPECT_EQ(lifecycle[0].context, (Context{{"prev_session_id", child_marker->session_id}}));
  // SIGKILL cannot be caught, so no handler ran and there is no report to find.
  if (std::string_view(c.payload).empty()) {
    EXPECT_TRUE(crashes.empty());
    return;
  }
  ASSERT_FALSE(crashes.empty());
  // A long report is split into several events; the first piece holds the reason.
  const std::string& first = crashes.front().event;
  EXPECT_TRUE(first.starts_with("crash-")) << first;
  EXPECT_NE(first.find(std::string("panicked at ?: ") + c.payload), std::string::npos) << first;
  // Exactly one report, even where the terminate handler ends in an abort.
  std::size_t files = 0;
  // Adds 1 for each matching name. Files are counted, not events, because one report may give
  // several events.
  for (const auto& entry : stdfs::directory_iterator(logs())) files += entry.path().filename().string().starts_with("crash-");
  EXPECT_EQ(files, 1u);
}

// The uncaught exception also ends in SIGABRT, since std::terminate aborts, but its report must
// give the exception's text and not the signal.
INSTANTIATE_TEST_SUITE_P(
    Failures, CrashChildTest,
    ::testing::Values(CrashCase{"NullWrite", Failure::NullWrite, SIGSEGV, "fatal signal SIGSEGV"},
                      CrashCase{"Abort", Failure::Abort, SIGABRT, "fatal signal SIGABRT"},
                      CrashCase{"UncaughtException", Failure::UncaughtException, SIGABRT,
                                "uncaught exception: the disk caught fire"},
                      CrashCase{"Killed", Failure::Killed, SIGKILL, ""}),
    [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace tallowmere::client_logs
