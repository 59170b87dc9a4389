// HeadlessShell: posted work always waits for the loop, and the windows
// behave as the rest of the program expects.
#include <gtest/gtest.h>

#include <string>
#include <thread>
#include <vector>

#include "shell/headless/headless_shell.h"

namespace tallowmere::shell {
namespace {

// Exercises the windowless shell inside the test process, with no child program. Posted work goes
// into a queue that run_pending drains once and run serves until an exit is requested, both on the
// calling thread. Windows are found by label and hold visible, minimised and focused states.
// Broadcasts reach the windows, the listeners and one observer, and the windows keep them only
// while recording is on.
TEST(HeadlessShellTest, PostNeverRunsInlineEvenOnTheMainThread) {
  HeadlessShell shell;
  std::vector<int> order;
  shell.post([&] {
    order.push_back(1);
    shell.post([&] { order.push_back(3); });
    order.push_back(2);  // the nested post has not run yet
  });
  EXPECT_TRUE(order.empty());
  // The count is two because the nested post, queued while the first one runs, is served by the
  // same call.
  EXPECT_EQ(shell.run_pending(), 2u);
  EXPECT_EQ(order, (std::vector<int>{1, 2, 3}));
}

TEST(HeadlessShellTest, RunServesPostsFromOtherThreadsUntilExit) {
  HeadlessShell shell;
  // Starts as the id of no thread, so the comparison below fails if the posted work did not run.
  std::thread::id ran_on;
  std::thread worker([&] {
    shell.post([&] {
      ran_on = std::this_thread::get_id();
      shell.request_exit(3);
    });
  });
  // The post may come before or during this call; both must work. The value given to request_exit
  // becomes the result.
  EXPECT_EQ(shell.run(), 3);
  worker.join();
  EXPECT_EQ(ran_on, std::this_thread::get_id());
  EXPECT_TRUE(shell.on_main_thread());
}

TEST(HeadlessShellTest, WindowsStartAsConfiguredAndUnknownLabelsFail) {
  HeadlessShell shell;
  EXPECT_TRUE(shell.window_state(k_main_window)->visible);
  EXPECT_FALSE(shell.window_state(k_hud_window)->visible);
  EXPECT_FALSE(shell.window_state(k_tray_window)->visible);
  EXPECT_EQ(shell.window_state(k_hud_window)->size, (Size{420, 160}));
  // Labels are case-sensitive: "Main" is not the main window.
  EXPECT_FALSE(shell.show_window("Main"));
  EXPECT_FALSE(shell.window_state("settings"));
}

TEST(HeadlessShellTest, ShowMainWindowShowsUnminimisesAndFocuses) {
  HeadlessShell shell;
  // Gives the focus to another window first, so the test can see it move and not just appear.
  ASSERT_TRUE(shell.focus_window(k_tray_window));
  shell.minimise_window(k_main_window);
  ASSERT_TRUE(shell.hide_window(k_main_window));

  show_main_window(shell);

  auto main = *shell.window_state(k_main_window);
  EXPECT_TRUE(main.visible);
  EXPECT_FALSE(main.minimised);
  EXPECT_TRUE(main.focused);
  EXPECT_FALSE(shell.window_state(k_tray_window)->focused);
}

TEST(HeadlessShellTest, BroadcastsAreKeptOnlyWhileRecordingAndObservedEitherWay) {
  HeadlessShell shell;
  std::vector<std::string> observed;
  shell.set_broadcast_observer([&](const HeadlessShell::Broadcast& b) { observed.push_back(b.payload_json); });
  ASSERT_TRUE(shell.emit("tallowmere://one", "1").has_value());
  for (auto label : {"main", "hud", "tray"}) EXPECT_EQ(shell.received(label).size(), 1u) << label;

  // The driver's setting: a long session holds none of what it sent.
  shell.set_recording(false);
  // Turning recording off also drops what was kept earlier, not just what comes next.
  EXPECT_TRUE(shell.received("main").empty());
  // A payload of 1 MiB, which must still reach the observer whole though no window keeps it.
  ASSERT_TRUE(shell.emit("tallowmere://two", std::string(1 << 20, '7')).has_value());
  for (auto label : {"main", "hud", "tray"}) EXPECT_TRUE(shell.received(label).empty()) << label;
  ASSERT_EQ(observed.size(), 2u);
  EXPECT_EQ(observed[1].size(), std::size_t{1} << 20);
}

TEST(HeadlessShellTest, ListenersHearBroadcastsAndTrayClicksArriveWithTheirPosition) {
  HeadlessShell shell;
  std::string heard;
  // The payload is a view, so it is copied into a string that outlives the call.
  shell.listen("deep-link://new-url", [&](std::string_view payload) { heard = payload; });
  ASSERT_TRUE(shell.emit("deep-link://new-url", R"(["tallowmere://x"])"));
  EXPECT_EQ(heard, R"(["tallowmere://x"])");

  Position clicked{};
  ASSERT_TRUE(shell.create_tray("main-tray", "Tallowmere", [&](Position p) { clicked = p; }));
  // A second tray with the same id is refused, and the click below shows that the first one's
  // handler stays in place.
  EXPECT_FALSE(shell.create_tray("main-tray", "again", nullptr));
  shell.activate_tray({1800, 1050});
  EXPECT_EQ(clicked, (Position{1800, 1050}));
}

}  // namespace
}  // namespace tallowmere::shell
