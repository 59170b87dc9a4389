#include <gtest/gtest.h>

#include "app/app_setup.h"
#include "app/app_state.h"
#include "ipc/events.h"
#include "platform/sim/sim.h"
#include "shell/headless/headless_shell.h"

namespace tallowmere::app {
namespace {

TEST(FitMainWindow, NinetyTwoPercentOfTheWorkAreaWithinTheBounds) {
  struct Case {
    MonitorInfo monitor;
    shell::Size expected;
  };
  const Case cases[] = {
      {{0, 0, 1920, 1040, 1.0}, {1280, 956}},
      {{0, 0, 1366, 728, 1.0}, {1256, 669}},
      {{0, 0, 800, 500, 1.0}, {736, 520}},
      {{0, 0, 2880, 1700, 1.5}, {1280, 1040}},
      {{0, 0, 600, 400, 1.0}, {720, 520}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::Message() << c.monitor.width << "x" << c.monitor.height << "@" << c.monitor.scale);
    EXPECT_EQ(fitted_main_window_size(c.monitor), c.expected);
  }
}

class AppSetup : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(shell_.manage(std::make_shared<AppState>(platform::sim::make_platform(), nullptr)));
  }
  shell::HeadlessShell shell_;
  config::AppConfig config_ = config::build_app_config();
};

TEST_F(AppSetup, FitsTheMainWindowCreatesTheTrayIconAndListensForDeepLinks) {
  ASSERT_TRUE(app_setup(shell_, config_, MonitorInfo{0, 24, 1920, 1040, 1.0}));

  auto main = *shell_.window_state(shell::k_main_window);
  EXPECT_EQ(main.size, (shell::Size{1280, 956}));
  EXPECT_EQ(main.position, (shell::Position{320, 66}));
  ASSERT_TRUE(shell_.tray());
  EXPECT_EQ(shell_.tray()->id, "main-tray");
  EXPECT_EQ(shell_.tray()->tooltip, "Kelu");
  EXPECT_TRUE(shell_.app_state()->hotkey_backend->running());

  // The tray icon's click opens the popup above it.
  shell_.activate_tray({1000, 900});
  shell_.run_pending();
  EXPECT_TRUE(shell_.window_state(shell::k_tray_window)->visible);

  // The deep-link facility's announcement reaches the pages.
  ASSERT_TRUE(shell_.emit(ipc::events::k_new_deep_link, R"(["tallowmere://thread/1"])"));
  shell_.run_pending();
  bool forwarded = false;
  for (const auto& b : shell_.received(shell::k_hud_window)) {
    forwarded |= b.event == ipc::events::k_deep_link && b.payload_json == R"(["tallowmere://thread/1"])";
  }
  EXPECT_TRUE(forwarded);
}

TEST_F(AppSetup, WithoutAMonitorTheMainWindowKeepsItsSize) {
  ASSERT_TRUE(app_setup(shell_, config_, std::nullopt));
  EXPECT_EQ(shell_.window_state(shell::k_main_window)->size, (shell::Size{1280, 860}));
}

}  // namespace
}  // namespace tallowmere::app
