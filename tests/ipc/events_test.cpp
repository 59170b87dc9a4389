// The broadcast: a failed emit is logged once and never stops the emitter.
#include <gtest/gtest.h>

#include <mutex>

#include "ipc/events.h"
#include "shell/headless/headless_shell.h"
#include "util/log.h"

namespace tallowmere::ipc {
namespace {

// Takes over the process-wide log filter and console sink for its lifetime, so only one should
// exist at a time. Lines can arrive from any thread, hence the lock.
class CapturedLog {
 public:
  CapturedLog() {
    log::set_filter(*log::Filter::parse("trace"));
    log::set_console_sink([this](std::string_view line) {
      std::lock_guard lock(mutex_);
      lines_.emplace_back(line);
    });
  }
  ~CapturedLog() {
    // The sink holds a pointer to this object and must be detached before the stored lines are
    // destroyed.
    log::set_console_sink(nullptr);
    log::set_filter(log::Filter::default_filter());
  }
  std::vector<std::string> matching(std::string_view text) {
    std::lock_guard lock(mutex_);
    std::vector<std::string> out;
    for (const auto& l : lines_) {
      if (l.find(text) != std::string::npos) out.push_back(l);
    }
    return out;
  }

 private:
  std::mutex mutex_;
  std::vector<std::string> lines_;
};

// The prepared failure applies to one emit only, so the first broadcast fails and the second goes
// through.
TEST(EmitToAllTest, FailureIsLoggedOnceAndTheNextEmitStillWorks) {
  CapturedLog log;
  shell::HeadlessShell shell;
  shell.fail_next_emit("window `hud` cannot be reached");

  emit_to_all(shell, events::k_hud_state, json::Json{{"tag", "hidden"}});
  emit_to_all(shell, events::k_hud_cancel, json::Json(nullptr));

  auto failures = log.matching("emit_to_all FAILED");
  // One line for the whole broadcast, not one for each of the three windows.
  ASSERT_EQ(failures.size(), 1u);
  EXPECT_NE(failures[0].find("WARN"), std::string::npos);
  EXPECT_NE(failures[0].find("fe:"), std::string::npos);
  EXPECT_NE(failures[0].find("event=tallowmere://hud-state"), std::string::npos);
  EXPECT_NE(failures[0].find("cannot be reached"), std::string::npos);
  // The second broadcast reached every window.
  for (auto label : {shell::k_main_window, shell::k_hud_window, shell::k_tray_window}) {
    auto got = shell.received(label);
    // A single event here also shows that the failed broadcast reached none of the windows.
    ASSERT_EQ(got.size(), 1u) << label;
    EXPECT_EQ(got[0].event, events::k_hud_cancel);
    EXPECT_EQ(got[0].payload_json, "null");
  }
}

// The space makes the name invalid, which must take the same logged path as a delivery failure.
TEST(EmitToAllTest, InvalidNameIsAFailedEmit) {
  CapturedLog log;
  shell::HeadlessShell shell;
  emit_to_all(shell, "tallowmere://bad name", json::Json::array());
  EXPECT_EQ(log.matching("emit_to_all FAILED").size(), 1u);
  EXPECT_TRUE(shell.received(shell::k_main_window).empty());
}

// Unlike emit_to_all, this call returns the error text and leaves any logging to its caller.
TEST(EmitEventTest, HandsTheFailureBackWithoutLogging) {
  CapturedLog log;
  shell::HeadlessShell shell;
  shell.fail_next_emit("gone");
  auto result = emit_event(shell, events::k_update_check_result, json::Json("error"));
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error(), "gone");
  EXPECT_TRUE(log.matching("emit_to_all FAILED").empty());
}

}  // namespace
}  // namespace tallowmere::ipc
