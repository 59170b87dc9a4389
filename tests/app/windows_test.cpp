/*
 * Checks where the tray popup lands for a click, when a click opens or hides it, and how the main
 * window answers a close request and a second launch. The position tests feed tables of numbers
 * straight to the placement function. The other tests drive a HeadlessShell and then read back its
 * window state and received events. Popup timing runs on a virtual clock that the test steps by
 * hand, and the launch test lets the shell run its pending work before it looks at any result.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "app/deep_link.h"
#include "app/windows.h"
#include "ipc/events.h"
#include "shell/headless/headless_shell.h"
#include "util/clock.h"

namespace tallowmere::app {
namespace {

using namespace std::chrono_literals;
using shell::HeadlessShell;

// The popup is centred on x and ends 12 above y, and neither coordinate goes below 8. For a click
// at (1900, 1060) with a 300 x 420 popup, x is 1900 - 150 = 1750 and y is 1060 - 420 - 12 = 628.
// At (100, 300) both results are negative, so both become 8.
TEST(TrayPopupPosition, CentredAboveTheClickAndKeptOffTheOrigin) {
  struct Case {
    double x, y;
    std::optional<shell::Size> popup;
    shell::Position expected;
  };
  // Coordinates too large for a 32-bit position saturate at this value instead of wrapping. NaN
  // becomes 0, without being raised to the minimum of 8.
  constexpr auto k_max = std::numeric_limits<std::int32_t>::max();
  const Case cases[] = {
      {100, 300, shell::Size{300, 420}, {8, 8}},
      {1900, 1060, shell::Size{300, 420}, {1750, 628}},
      {1000, 900, std::nullopt, {850, 468}},  // unreadable size: 300 x 420
      {500.5, 600.5, shell::Size{300, 100}, {351, 489}},  // halves away from zero
      {std::nan(""), 900, shell::Size{300, 420}, {0, 468}},
      {1e12, 1e12, shell::Size{300, 420}, {k_max, k_max}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::Message() << c.x << "," << c.y);
    EXPECT_EQ(tray_popup_position(c.x, c.y, c.popup), c.expected);
  }
}

// With a work area the popup keeps 8 from each edge. On {0, 0, 1920, 1040} the largest x is 1920 -
// 300 - 8 = 1612 and the largest y is 1040 - 420 - 8 = 612. The limits are relative to the area's
// own origin, so a second monitor starting at 1920 gives a smallest x of 1928. If the popup
// doesn't fit, the top left limit wins over the bottom right one.
TEST(TrayPopupPosition, StaysInsideTheWorkAreaOfTheClick) {
  struct Case {
    const char* name;
    double x, y;
    shell::Rect area;
    shell::Position expected;
  };
  const shell::Size popup{300, 420};
  const Case cases[] = {
      // A wide screen leaves the usual placement alone.
      {"far from the edges", 1900, 1060, {0, 0, 3840, 2160}, {1750, 628}},
      {"tray on a bottom panel at the right edge", 1910, 1060, {0, 0, 1920, 1040}, {1612, 612}},
      {"panel at the top", 1900, 10, {0, 30, 1920, 1050}, {1612, 38}},
      {"second monitor", 2000, 1000, {1920, 0, 1280, 1024}, {1928, 568}},
      {"area smaller than the popup", 50, 50, {0, 0, 200, 300}, {8, 8}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(tray_popup_position(c.x, c.y, popup, c.area), c.expected);
  }
}

class WindowsTest : public ::testing::Test {
 protected:
  HeadlessShell shell;
  // Declared before the popup because members are initialised in order and the popup's constructor
  // takes this clock.
  std::shared_ptr<VirtualClock> clock = std::make_shared<VirtualClock>();
  TrayPopup popup{clock};

  bool tray_visible() { return shell.window_state(shell::k_tray_window)->visible; }
};

TEST_F(WindowsTest, AClickOpensThePopupWhereItHappenedAndAnotherClickHidesIt) {
  popup.on_icon_click(shell, 1000, 900);
  auto tray = *shell.window_state(shell::k_tray_window);
  EXPECT_TRUE(tray.visible);
  EXPECT_TRUE(tray.focused);
  EXPECT_EQ(tray.position, (shell::Position{850, 468}));

  popup.on_icon_click(shell, 1000, 900);
  EXPECT_FALSE(tray_visible());
}

// Here y needs no correction, as 1035 - 432 = 603 is under the limit of 612, while x is pulled
// back from 1765 to 1612.
TEST_F(WindowsTest, ThePopupOpensInsideTheWorkAreaTheShellReports) {
  shell.set_work_area(shell::Rect{0, 0, 1920, 1040});
  popup.on_icon_click(shell, 1915, 1035);
  EXPECT_EQ(shell.window_state(shell::k_tray_window)->position, (shell::Position{1612, 603}));
}

TEST_F(WindowsTest, TheClickThatTookTheFocusAwayDoesNotReopenThePopup) {
  popup.on_icon_click(shell, 1000, 900);
  // Pressing on the icon takes the focus: the blur hides the popup, then the
  // release arrives as a click.
  popup.on_blur(shell);
  EXPECT_FALSE(tray_visible());
  // The limit is 250 ms after the blur: a click at 249 ms is swallowed, and one at 250 ms opens
  // the popup. The swallowed click must not restart the wait, or the click 1 ms later would fail
  // too.
  clock->advance(249ms);
  popup.on_icon_click(shell, 1000, 900);
  EXPECT_FALSE(tray_visible());

  clock->advance(1ms);
  popup.on_icon_click(shell, 1000, 900);
  EXPECT_TRUE(tray_visible());
}

TEST_F(WindowsTest, ClosingTheMainWindowHidesItInsteadOfClosing) {
  // True means the event was dealt with here; false leaves the window to the shell's own handling.
  EXPECT_TRUE(on_window_event(shell, shell::k_main_window, WindowEvent::CloseRequested));
  EXPECT_FALSE(shell.window_state(shell::k_main_window)->visible);

  // Other windows' close requests are the shell's.
  ASSERT_TRUE(shell.show_window(shell::k_hud_window));
  EXPECT_FALSE(on_window_event(shell, shell::k_hud_window, WindowEvent::CloseRequested));
  EXPECT_TRUE(shell.window_state(shell::k_hud_window)->visible);
}

TEST_F(WindowsTest, ASecondLaunchShowsTheMainWindowAndHandsOnOnlyASingleDeepLink) {
  // Connects the two halves of the path: the payload of the new-link event goes to on_deep_link,
  // whose result is looked for below among the events the main window received.
  shell.listen(ipc::events::k_new_deep_link, [this](std::string_view payload) { on_deep_link(shell, payload); });
  const std::vector<std::string> schemes{"tallowmere", "tallowmere-dev"};
  struct Case {
    std::vector<std::string> args;
    bool forwarded;
  };
  const Case cases[] = {
      {{"tallowmere"}, false},
      {{"tallowmere", "tallowmere://auth?code=x&state=y"}, true},
      {{"tallowmere", "tallowmere-dev://thread/abc"}, true},
      {{"tallowmere", "https://example.com/"}, false},
      {{"tallowmere", "tallowmere://a", "tallowmere://b"}, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.args.back());
    // Hidden again for each case, so that being visible afterwards proves this launch showed it,
    // with or without a link.
    ASSERT_TRUE(shell.hide_window(shell::k_main_window));
    // The shell's list of received events grows across the cases, so only entries past this index
    // belong to the current one.
    const auto before = shell.received(shell::k_main_window).size();
    on_second_instance(shell, c.args, schemes);
    shell.run_pending();
    auto main = *shell.window_state(shell::k_main_window);
    EXPECT_TRUE(main.visible);
    EXPECT_TRUE(main.focused);
    auto received = shell.received(shell::k_main_window);
    std::vector<std::string> links;
    for (auto i = before; i < received.size(); ++i) {
      if (received[i].event == ipc::events::k_deep_link) links.push_back(received[i].payload_json);
    }
    if (c.forwarded) {
      ASSERT_EQ(links.size(), 1u);
      // The link reaches the window as a JSON array holding one URL, even though it is a single
      // link.
      EXPECT_EQ(links[0], json::dump(json::Json::array({c.args[1]})));
    } else {
      EXPECT_TRUE(links.empty());
    }
  }
}

}  // namespace
}  // namespace tallowmere::app
