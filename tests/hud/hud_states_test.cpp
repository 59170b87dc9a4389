// The HUD's states: their JSON, what each does to the window and to Escape,
// and the automatic hide of transient states on a virtual clock.
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <thread>

#include "app/app_state.h"
#include "app/hud.h"
#include "app/voice_hero.h"
#include "ipc/events.h"
#include "platform/sim/sim.h"
#include "shell/headless/headless_shell.h"
#include "support/virtual_timer.h"

namespace tallowmere::app {
namespace {

using namespace std::chrono_literals;

// The deferred hide's timer, driven by a virtual clock.
class VirtualHudTimer : public test::VirtualTimer {
 public:
  // The timer hook is set through a free function, not on an object, so it outlives a test unless
  // it is put back. The destructor body clears it before the VirtualTimer base is destroyed, so no
  // later call can reach a dead timer.
  VirtualHudTimer() { set_hud_timer(as_function()); }
  ~VirtualHudTimer() { set_hud_timer({}); }
};

// Tests call apply_hud_state with the shell alone, then read the result back from three places:
// the window state, the hotkey backend's Escape flag and the events the HUD window received. Time
// moves only when a test advances timer_.
class HudStates : public ::testing::Test {
 protected:
  HudStates() {
    state_ = std::make_shared<AppState>(platform::sim::make_platform(), nullptr);
    // The overlay backend needs its window before the first state is applied, since its operations
    // fail until init has run.
    state_->overlay_backend->init(shell_.hud_overlay_window());
    shell_.manage(state_);
  }

  shell::WindowState hud() const { return *shell_.window_state(shell::k_hud_window); }
  bool escape_intercepted() const { return state_->hotkey_backend->escape_intercepted(); }
  // The list covers everything the HUD window has received since the fixture was built and is
  // never cleared here. Tests therefore look at its last entry or compare its size, and back()
  // needs at least one state applied first.
  std::vector<std::string> events() const {
    std::vector<std::string> out;
    for (const auto& b : shell_.received(shell::k_hud_window)) out.push_back(b.event + " " + b.payload_json);
    return out;
  }

  // Declared first, so the virtual timer is installed before the shell and the state exist and is
  // removed only after both are gone.
  VirtualHudTimer timer_;
  shell::HeadlessShell shell_;
  std::shared_ptr<AppState> state_;
};

TEST(HudJson, EveryStateAndTurnEndIsWrittenWithItsKeysInOrder) {
  // The comparison is on the dumped text, so key order counts as well as content. The rows also
  // fix that an empty transcript keeps its key, that quotes are escaped and that non-ASCII letters
  // are written as they are.
  const std::pair<HudState, std::string> states[] = {
      {HudState::hidden(), R"({"tag":"hidden"})"},
      {[] {
         HudState s;
         s.tag = HudState::Tag::Idle;
         return s;
       }(),
       R"({"tag":"idle"})"},
      {HudState::listening(), R"({"tag":"listening"})"},
      {HudState::processing(""), R"({"tag":"processing","transcript":""})"},
      {HudState::processing("héllo \"you\""), R"({"tag":"processing","transcript":"héllo \"you\""})"},
      {HudState::routed("Assistant", "assistant", "Sent to Kelu…"),
       R"({"tag":"routed","result":{"recipient":"Assistant","channel":"assistant","summary":"Sent to Kelu…"}})"},
      {HudState::error("Microphone access is off", true), R"({"tag":"error","message":"Microphone access is off","brief":true})"},
      {HudState::dictation_listening(), R"({"tag":"dictationListening"})"},
      {HudState::dictation_cleaning(), R"({"tag":"dictationCleaning"})"},
      {HudState::dictation_inserted(), R"({"tag":"dictationInserted"})"},
      {HudState::dictation_copied(), R"({"tag":"dictationCopied"})"},
  };
  for (const auto& [state, golden] : states) EXPECT_EQ(json::dump(state.to_json()), golden);

  // The initialiser order is hold time, outcome, reason, but the JSON order is outcome,
  // failureReason, holdMs. An absent optional drops its key instead of writing null: {870, Failed,
  // NoSpeech} gives all three keys, {nullopt, Cancelled, nullopt} only the outcome.
  const std::pair<TurnEnded, std::string> ends[] = {
      {{std::nullopt, TurnOutcome::Cancelled, std::nullopt}, R"({"outcome":"cancelled"})"},
      {{1234, TurnOutcome::Completed, std::nullopt}, R"({"outcome":"completed","holdMs":1234})"},
      {{870, TurnOutcome::Failed, TurnFailureReason::NoSpeech},
       R"({"outcome":"failed","failureReason":"no_speech","holdMs":870})"},
      {{std::nullopt, TurnOutcome::Failed, TurnFailureReason::InsertBlocked},
       R"({"outcome":"failed","failureReason":"insert_blocked"})"},
      {{std::nullopt, TurnOutcome::TooShort, std::nullopt}, R"({"outcome":"too_short"})"},
  };
  for (const auto& [ended, golden] : ends) EXPECT_EQ(json::dump(ended.to_json()), golden);
}

TEST(HudJson, TheVoiceSinkSendsPartialsLevelsAndWarmingUnderOneEventName) {
  shell::HeadlessShell shell;
  ShellVoiceUiSink sink(shell);
  sink.emit_partial_text("hel");
  // 0.25 is exact in binary, so the float prints without stray digits.
  sink.emit_level(0.25f);
  // JSON has no number for NaN or infinity. Both are written as null, and the message is still
  // sent with its level key.
  sink.emit_level(std::numeric_limits<float>::quiet_NaN());
  sink.emit_level(std::numeric_limits<float>::infinity());
  sink.emit_warming(true);
  sink.emit_turn_ended({std::nullopt, TurnOutcome::Cancelled, std::nullopt});
  std::vector<std::string> seen;
  // The sink's events are read from the main window, not the HUD. The shell is fresh, so the whole
  // list can be compared: one line per call, in call order.
  for (const auto& b : shell.received(shell::k_main_window)) seen.push_back(b.event + " " + b.payload_json);
  EXPECT_EQ(seen, (std::vector<std::string>{
                      R"(tallowmere://transcript-partial {"text":"hel"})",
                      R"(tallowmere://transcript-partial {"level":0.25})",
                      R"(tallowmere://transcript-partial {"level":null})",
                      R"(tallowmere://transcript-partial {"level":null})",
                      R"(tallowmere://transcript-partial {"warming":true})",
                      R"(tallowmere://turn-ended {"outcome":"cancelled"})",
                  }));
}

TEST_F(HudStates, EachStateSetsTheWindowEscapeAndTheAutomaticHide) {
  struct Case {
    HudState state;
    bool visible;
    bool click_through;
    bool hides_by_itself;
  };
  const Case cases[] = {
      {HudState::listening(), true, true, false},
      {HudState::processing("so far"), true, true, false},
      {HudState::routed("Assistant", "assistant", "Sent"), true, true, true},
      {HudState::error("No speech heard", true), true, true, true},
      {HudState::dictation_listening(), true, false, false},
      {HudState::dictation_cleaning(), true, false, false},
      {HudState::dictation_inserted(), true, false, true},
      {HudState::dictation_copied(), true, false, true},
      {HudState::hidden(), false, true, false},
  };
  // The rows share one fixture and run in order, so each starts from what the previous one left.
  // Every row advances the clock by the full delay, which means a transient state's hide has
  // already fired before the next row begins.
  for (const auto& c : cases) {
    SCOPED_TRACE(json::dump(c.state.to_json()));
    apply_hud_state(shell_, c.state);
    EXPECT_EQ(hud().visible, c.visible);
    EXPECT_EQ(hud().click_through, c.click_through);
    // Escape is expected to be intercepted exactly when the window is visible, so the table needs
    // no column of its own for it.
    EXPECT_EQ(escape_intercepted(), c.visible);
    EXPECT_EQ(events().back(), "tallowmere://hud-state " + json::dump(c.state.to_json()));
    // Just before the delay nothing happens; at the delay a transient
    // state goes, without a word to the page, and Escape is let go.
    const std::size_t told = events().size();
    // The two steps add up to exactly the delay, which pins the boundary: still shown 1 ms before
    // it, gone once it is reached.
    timer_.advance(k_hud_hide_delay - 1ms);
    EXPECT_EQ(hud().visible, c.visible);
    timer_.advance(1ms);
    EXPECT_EQ(hud().visible, c.visible && !c.hides_by_itself);
    EXPECT_EQ(escape_intercepted(), c.visible && !c.hides_by_itself);
    // This matters for the dictation rows, whose window took clicks while shown: the automatic
    // hide has to turn click-through back on. For routed and error it was on already.
    if (c.hides_by_itself) {
      EXPECT_TRUE(hud().click_through);
    }
    EXPECT_EQ(events().size(), told);
  }
}

TEST_F(HudStates, TheHudOpensAtTheBottomCentreOfTheWorkAreaAndAboveTheOtherWindows) {
  shell_.set_work_area(shell::Rect{0, 0, 1920, 1040});
  apply_hud_state(shell_, HudState::listening());
  // Centred for a HUD 420 wide: (1920 - 420) / 2 = 750. Vertically, the work area's height less
  // the HUD's 160 and a margin of 36 gives 844.
  EXPECT_EQ(hud().position, (shell::Position{750, 1040 - 160 - 36}));
  EXPECT_TRUE(shell_.sim_hud().above());
  // Showing the HUD never takes the focus from the application in use.
  EXPECT_EQ(shell_.sim_hud().foreground(), platform::sim::SimOverlayWindow::k_user_app_handle);
}

TEST_F(HudStates, ANewStateWithinTheDelayCancelsThePendingHide) {
  apply_hud_state(shell_, HudState::routed("Assistant", "assistant", "Sent"));
  timer_.advance(2s);
  apply_hud_state(shell_, HudState::listening());
  timer_.advance(1s);  // the routed state's hide is due and outdated
  EXPECT_TRUE(hud().visible);
  EXPECT_TRUE(escape_intercepted());
  // Listening is not transient, so even a long wait must not hide it.
  timer_.advance(1min);
  EXPECT_TRUE(hud().visible);
}

TEST_F(HudStates, HiddenWhileAHideIsPendingHidesAtOnceAndTheLateHideIsHarmless) {
  apply_hud_state(shell_, HudState::error("Couldn't hear you", true));
  apply_hud_state(shell_, HudState::hidden());
  EXPECT_FALSE(hud().visible);
  // The one entry is the error's hide: applying hidden does not withdraw it from the timer. It
  // still fires later and has to do nothing.
  EXPECT_EQ(timer_.pending(), 1u);
  timer_.advance(k_hud_hide_delay);
  EXPECT_FALSE(hud().visible);
  EXPECT_FALSE(escape_intercepted());
  // hidden schedules nothing of its own.
  EXPECT_EQ(timer_.pending(), 0u);
}

TEST_F(HudStates, ARoutedTurnBringsTheMainWindowForwardAndAnErrorDoesNot) {
  for (const bool routed : {true, false}) {
    SCOPED_TRACE(routed ? "routed" : "error");
    // Reset on each pass, because the routed pass leaves the window visible, focused and restored,
    // and the error pass could not otherwise show that it changes nothing.
    ASSERT_TRUE(shell_.hide_window(shell::k_main_window));
    shell_.minimise_window(shell::k_main_window);
    apply_hud_state(shell_, routed ? HudState::routed("Assistant", "assistant", "Sent") : HudState::error("No", false));
    const auto main = *shell_.window_state(shell::k_main_window);
    EXPECT_EQ(main.visible, routed);
    EXPECT_EQ(main.focused, routed);
    EXPECT_EQ(main.minimised, !routed);
  }
}

TEST_F(HudStates, AStateOutsideTheKnownOnesHidesTheHud) {
  // Starting from a visible state with Escape intercepted makes the checks below prove a change,
  // not just the initial values.
  apply_hud_state(shell_, HudState::listening());
  HudState unknown;
  unknown.tag = static_cast<HudState::Tag>(42);
  apply_hud_state(shell_, unknown);
  EXPECT_FALSE(hud().visible);
  EXPECT_FALSE(escape_intercepted());
  // The page is told hidden, not the unknown value, so it agrees with the window.
  EXPECT_EQ(events().back(), R"(tallowmere://hud-state {"tag":"hidden"})");
}

TEST_F(HudStates, AFailedShowIsLoggedAndTheRestStillHappens) {
  // Only the next show fails. The window stays hidden, yet Escape is intercepted, the page gets
  // its event and the hide is queued.
  shell_.sim_hud().fail_next("show", "BadWindow");
  apply_hud_state(shell_, HudState::error("Something broke", false));
  EXPECT_FALSE(hud().visible);
  EXPECT_TRUE(escape_intercepted());
  EXPECT_EQ(events().back(), R"(tallowmere://hud-state {"tag":"error","message":"Something broke","brief":false})");
  // The queued hide is also what ends the Escape interception here. It is scheduled although brief
  // is false, so that flag does not decide whether an error goes away by itself.
  EXPECT_EQ(timer_.pending(), 1u);
}

TEST_F(HudStates, StatesFromManyThreadsAtOnceEndInTheLastOne) {
  std::vector<std::thread> threads;
  for (int t = 0; t < 8; ++t) {
    // t is captured by value because the loop changes it while earlier threads are still running.
    threads.emplace_back([this, t] {
      for (int i = 0; i < 200; ++i) {
        // Adding t shifts the cycle per thread, so different states meet at the same step: at i =
        // 0, thread 0 applies hidden, thread 1 listening and thread 2 an error.
        apply_hud_state(shell_, (i + t) % 3 == 0 ? HudState::hidden()
                                : (i + t) % 3 == 1 ? HudState::listening()
                                                   : HudState::error("x", true));
        // Each thread moves the shared clock by a whole delay at i = 0, 10, ... 190, so pending
        // hides fire while other threads are applying states.
        if (i % 10 == 0) timer_.advance(k_hud_hide_delay);
      }
    });
  }
  // All threads must have finished before the final hidden is applied, or it would not be the last
  // state.
  for (auto& t : threads) t.join();
  // Whatever the interleaving, a final hidden leaves nothing on screen and
  // Escape free, and no hide still pending can bring anything back.
  apply_hud_state(shell_, HudState::hidden());
  // Far beyond the delay, so every hide left over from the threads has come due before the checks.
  timer_.advance(1h);
  EXPECT_FALSE(hud().visible);
  EXPECT_TRUE(hud().click_through);
  EXPECT_FALSE(escape_intercepted());
}

}  // namespace
}  // namespace tallowmere::app
