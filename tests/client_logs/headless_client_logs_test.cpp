// The headless program starts the same client logs as the desktop program:
// the previous run's marker and crash reports are read, the log commands
// fill the queue, and an orderly end marks the session clean and keeps the
// queue for the next run.
#include <gtest/gtest.h>

#include <set>
#include <string>
#include <utility>
#include <vector>

#include "client_logs/client_logs.h"
#include "client_logs/session.h"
#include "support/endpoints.h"
#include "support/fake_service.h"
#include "support/headless_session.h"
#include "support/temp_dir.h"
#include "util/fs.h"

namespace tallowmere::test {
namespace {

using json::OrderedJson;

TEST(HeadlessClientLogs, RunAsInTheDesktopProgram) {
  // The fake answers nothing about client logs, so the queue stays whole.
  FakeService svc;
  ASSERT_TRUE(svc.start({.tls = true}).has_value());
  TempDir files;
  ASSERT_TRUE(write_endpoints_file(endpoints_for(svc), files / "endpoints.json").has_value());

  // What an earlier run that crashed left behind.
  TempDir data;
  const auto dir = data.path() / "ai.tallowmere.app";
  ASSERT_TRUE(fs::ensure_dir(dir / client_logs::k_logs_folder));
  client_logs::write_session_marker(dir / client_logs::k_session_file, {"earlier-run", false});
  ASSERT_TRUE(fs::atomic_write(dir / client_logs::k_logs_folder / "crash-20261217.txt", "panicked at start"));

  HeadlessSession session({"--endpoints", (files / "endpoints.json").string()},
                          {{"XDG_DATA_HOME", data.path().string()}});
  EXPECT_EQ(session.call("client_log", OrderedJson{{"area", "chat"}, {"event", "opened"}}),
            (OrderedJson{{"id", 1000}, {"ok", nullptr}}));
  EXPECT_EQ(session.call("fe_log", OrderedJson{{"level", "error"}, {"message", "render failed"}}),
            (OrderedJson{{"id", 1001}, {"ok", nullptr}}));
  ASSERT_EQ(session.finish(), 0) << session.stderr_text();

  auto marker = client_logs::read_session_marker(dir / client_logs::k_session_file);
  ASSERT_TRUE(marker.has_value());
  EXPECT_TRUE(marker->clean_exit);
  EXPECT_NE(marker->session_id, "earlier-run");

  auto queue = client_logs::parse_client_log_queue(fs::read_file(dir / client_logs::k_queue_file).value_or(""));
  ASSERT_TRUE(queue.has_value());
  std::set<std::pair<std::string, std::string>> events;
  for (const auto& event : *queue) events.emplace(event.area, event.event);
  for (const auto& expected : std::vector<std::pair<std::string, std::string>>{
           {"lifecycle", "previous_session_abnormal_exit"}, {"chat", "opened"}, {"fe", "render failed"}}) {
    EXPECT_TRUE(events.contains(expected)) << expected.first << "/" << expected.second;
  }
  const bool crash_reported = std::any_of(queue->begin(), queue->end(), [](const auto& event) {
    return event.area == "crash" && event.event.find("panicked at start") != std::string::npos;
  });
  EXPECT_TRUE(crash_reported);
}

}  // namespace
}  // namespace tallowmere::test
