// The wearable turn's timing on a virtual clock: the debounce, the quiet
// turn that stops at 5.6 s, loud audio that keeps a turn going, and what a
// disconnection or a stale watchdog may not do.
#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "support/virtual_timer.h"
#include "wearable/coordinator.h"

namespace tallowmere::wearable {
namespace {

using namespace std::chrono_literals;

class Coordinator : public ::testing::Test {
 protected:
  Coordinator() : coordinator_({}, timer_.clock(), timer_.as_function()) {
    coordinator_.set_start_callback([this] { log_.push_back("start"); });
    coordinator_.set_stop_callback([this] { log_.push_back("stop"); });
  }
  void press(ButtonAction action = ButtonAction::Tap) { coordinator_.handle_button(action); }

  test::VirtualTimer timer_;
  OmiCoordinator coordinator_;
  std::vector<std::string> log_;
};

TEST_F(Coordinator, ActionsCloserThanTheDebounceToTheLastAcceptedOneAreIgnored) {
  press();
  timer_.advance(300ms);
  press();  // 0.3 s after the accepted one: ignored
  EXPECT_TRUE(coordinator_.turn_active());
  timer_.advance(200ms);
  press(ButtonAction::Release);  // 0.5 s after the accepted one
  EXPECT_FALSE(coordinator_.turn_active());
  EXPECT_EQ(log_, (std::vector<std::string>{"start", "stop"}));

  // A press and release 0.3 s apart toggle once; 0.4 s apart, twice.
  timer_.advance(1s);
  press(ButtonAction::Press);
  timer_.advance(300ms);
  press(ButtonAction::Release);
  EXPECT_TRUE(coordinator_.turn_active());
  timer_.advance(100ms);
  press(ButtonAction::Release);
  EXPECT_FALSE(coordinator_.turn_active());
}

TEST_F(Coordinator, AQuietTurnStopsFivePointSixSecondsAfterItsStart) {
  press();
  timer_.advance(5599ms);
  EXPECT_TRUE(coordinator_.turn_active());
  timer_.advance(1ms);
  EXPECT_FALSE(coordinator_.turn_active());
  EXPECT_EQ(log_, (std::vector<std::string>{"start", "stop"}));
}

TEST_F(Coordinator, LoudAudioKeepsATurnGoingAndQuietAudioDoesNot) {
  press();
  // Loud blocks every second for 10 s; then only quiet ones.
  for (int i = 0; i < 10; ++i) {
    timer_.advance(1s);
    coordinator_.on_audio_level(0.05f);
    coordinator_.on_audio_level(0.01f);
  }
  EXPECT_TRUE(coordinator_.turn_active());
  timer_.advance(1499ms);
  coordinator_.on_audio_level(std::numeric_limits<float>::quiet_NaN());
  EXPECT_TRUE(coordinator_.turn_active());
  timer_.advance(1ms);
  EXPECT_FALSE(coordinator_.turn_active());
}

TEST_F(Coordinator, LevelsReachTheUiAndLoudAudioOutsideATurnArmsNothing) {
  std::vector<float> levels;
  coordinator_.set_level_callback([&](float level) { levels.push_back(level); });
  coordinator_.on_audio_level(0.9f);
  EXPECT_EQ(timer_.pending(), 0u);
  EXPECT_EQ(levels, (std::vector<float>{0.9f}));
}

TEST_F(Coordinator, AnAbandonRunsNoCallbackAndStaleWatchdogsDoNothing) {
  press();
  EXPECT_TRUE(coordinator_.abandon_wearable_turn());
  EXPECT_FALSE(coordinator_.abandon_wearable_turn());
  coordinator_.stop_wearable_turn();  // nothing runs: no turn
  EXPECT_EQ(log_, (std::vector<std::string>{"start"}));

  // A new turn, stopped by the button; the first turn's and its own
  // watchdogs wake later and find nothing to stop.
  timer_.advance(500ms);
  press();
  timer_.advance(500ms);
  press();
  timer_.advance(1min);
  EXPECT_EQ(log_, (std::vector<std::string>{"start", "start", "stop"}));
}

TEST_F(Coordinator, AnEarlierTurnsReArmRestartsTheSilenceWaitOfTheNextTurn) {
  press();                 // turn 1 at 0
  timer_.advance(1500ms);  // its watchdog: too young, re-arm due at 4.1 s
  press();                 // stop at 1.5 s
  timer_.advance(2000ms);
  press();  // turn 2 at 3.5 s; its first wait ends at 5.0 s
  timer_.advance(600ms);  // 4.1 s: turn 1's re-arm arms turn 2 afresh
  timer_.advance(1400ms);  // 5.5 s: turn 2's first wait ended (stale), young anyway
  EXPECT_TRUE(coordinator_.turn_active());
  // Turn 2 is quiet: it stops 5.6 s after its start at the latest.
  timer_.advance(3600ms);
  EXPECT_FALSE(coordinator_.turn_active());
}

}  // namespace
}  // namespace tallowmere::wearable
