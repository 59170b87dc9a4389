/*
 * Checks what application setup does to a headless shell: it sizes and centres the main window,
 * asks the speech engines to load, adds the tray icon, starts the hotkey backend and passes deep
 * links on to the pages. The fixture installs counting engines and registers an AppState on a
 * simulated platform before app_setup runs. Work the shell has queued takes effect in run_pending,
 * so the tests call that before looking at its results.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <mutex>

#include "app/app_setup.h"
#include "app/app_state.h"
#include "app/voice_hero.h"
#include "ipc/events.h"
#include "platform/sim/sim.h"
#include "shell/headless/headless_shell.h"
#include "util/log.h"

namespace tallowmere::app {
namespace {

// The size is divided by the scale, cut to 92% and rounded down, then held between 720x520 and
// 1280x1040. For 1366x728 that gives 1256.72 and 669.76, so 1256x669. For 2880x1700 at 1.5 the
// height is 1133.3, 92% of which is 1042.7, held to 1040.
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

// Engines that only count what setup asks of them.
class CountingTranscriber final : public transcription::Transcriber {
 public:
  std::atomic<int> warm_ups{0};
  void start_warm_up() override { ++warm_ups; }
  std::expected<std::string, std::string> transcribe_wav(const std::filesystem::path&) override { return ""; }
  std::expected<std::string, std::string> transcribe(std::span<const float>) override { return ""; }
  bool is_settled() override { return false; }
};
class CountingDetector final : public vad::VoiceActivityDetector {
 public:
  std::atomic<int> loads{0};
  void ensure_loaded() override { ++loads; }
  bool contains_speech(std::span<const float>) override { return true; }
  bool is_settled() override { return false; }
};

class AppSetup : public ::testing::Test {
 protected:
  void SetUp() override {
    // app_setup takes no engines as arguments and finds them through this global setting, so it
    // must be made first. The fixture keeps its own pointers to read the counts afterwards.
    set_speech_engines({transcriber_, detector_});
    ASSERT_TRUE(shell_.manage(std::make_shared<AppState>(platform::sim::make_platform(), nullptr)));
  }
  void TearDown() override {
    set_speech_engines({});
    // A test's sink refers to that test's local variables. Clearing it here covers a failed
    // ASSERT, which leaves the test before its own clearing line.
    log::set_console_sink(nullptr);
  }
  std::shared_ptr<CountingTranscriber> transcriber_ = std::make_shared<CountingTranscriber>();
  std::shared_ptr<CountingDetector> detector_ = std::make_shared<CountingDetector>();
  shell::HeadlessShell shell_;
  config::AppConfig config_ = config::build_app_config();
};

// Both engines start loading with the program, not with the first turn (the
// detector's model download included), and the start-up log says so rather
// than calling the step unbuilt.
TEST_F(AppSetup, StartsLoadingBothSpeechEngines) {
  std::vector<std::string> lines;
  std::mutex lines_mutex;
  log::set_console_sink([&](std::string_view line) {
    // Lines may be logged from another thread, so the vector is guarded.
    std::lock_guard lock(lines_mutex);
    lines.emplace_back(line);
  });
  ASSERT_TRUE(app_setup(shell_, config_, MonitorInfo{0, 0, 1920, 1080, 1.0}));
  // Read without waiting: both engines must have been asked, once each, by the time app_setup
  // returns.
  EXPECT_EQ(transcriber_->warm_ups.load(), 1);
  EXPECT_EQ(detector_->loads.load(), 1);
  // Taken off before the loop below, which reads the lines without the lock.
  log::set_console_sink(nullptr);
  for (const auto& line : lines) EXPECT_EQ(line.find("speech"), std::string::npos) << line;
}

TEST_F(AppSetup, FitsTheMainWindowCreatesTheTrayIconAndListensForDeepLinks) {
  ASSERT_TRUE(app_setup(shell_, config_, MonitorInfo{0, 24, 1920, 1040, 1.0}));

  auto main = *shell_.window_state(shell::k_main_window);
  EXPECT_EQ(main.size, (shell::Size{1280, 956}));
  // Centred in the work area, whose top is at 24: (1920 - 1280) / 2 = 320 across and 24 + (1040 -
  // 956) / 2 = 66 down.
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
    // The event arrives under a different name from the one emitted, with its payload unchanged.
    // Other events the window received are passed over.
    forwarded |= b.event == ipc::events::k_deep_link && b.payload_json == R"(["tallowmere://thread/1"])";
  }
  EXPECT_TRUE(forwarded);
}

// With no work area to fit, setup still succeeds and the window stays at 1280x860.
TEST_F(AppSetup, WithoutAMonitorTheMainWindowKeepsItsSize) {
  ASSERT_TRUE(app_setup(shell_, config_, std::nullopt));
  EXPECT_EQ(shell_.window_state(shell::k_main_window)->size, (shell::Size{1280, 860}));
}

}  // namespace
}  // namespace tallowmere::app
