// The hotkey routing in process: the hook's events reach on_hotkey_event on
// the dispatch thread, the hero key's hold timer (fired by the test) starts
// a turn, the release ends or drops it, Escape cancels it.
#include <gtest/gtest.h>

#include <condition_variable>
#include <cstdlib>
#include <filesystem>
#include <future>
#include <mutex>

#include "app/app_state.h"
#include "app/hotkey_routing.h"
#include "app/voice_hero.h"
#include "app/voice_session.h"
#include "hotkeys/bindings.h"
#include "hotkeys/settings.h"
#include "platform/sim/hotkey_sim.h"
#include "platform/sim/sim.h"
#include "shell/headless/headless_shell.h"
#include "support/event_lines.h"
#include "support/temp_dir.h"
#include "transcription/local_transcriber.h"
#include "util/runtime.h"
#include "vad/silero_vad.h"

namespace tallowmere::app {
namespace {

using namespace std::chrono_literals;
using platform::HotkeyRole;

// Hold timers the test fires itself.
class ManualTimers {
 public:
  void add(std::function<void()> fire) {
    {
      std::lock_guard lock(mutex_);
      pending_.push_back(std::move(fire));
    }
    added_.notify_all();
  }
  void fire_all() {
    std::vector<std::function<void()>> fires;
    {
      std::lock_guard lock(mutex_);
      fires.swap(pending_);
    }
    for (auto& f : fires) f();
  }
  std::size_t pending() {
    std::lock_guard lock(mutex_);
    return pending_.size();
  }
  // The timer is started on the dispatch thread after the press is out.
  bool wait_pending(std::size_t n) {
    std::unique_lock lock(mutex_);
    return added_.wait_for(lock, 20s, [&] { return pending_.size() >= n; });
  }

 private:
  std::condition_variable added_;
  std::mutex mutex_;
  std::vector<std::function<void()>> pending_;
};

// The settings the routing reads live in a roaming folder of the test's own.
class DataHome : public ::testing::Environment {
 public:
  void SetUp() override { ::setenv("XDG_DATA_HOME", dir_.path().c_str(), 1); }

 private:
  test::TempDir dir_;
};
[[maybe_unused]] const auto* const k_data_home = ::testing::AddGlobalTestEnvironment(new DataHome);

constexpr const char* k_press = R"(tallowmere://hotkey {"role":"hero","phase":"press","heldMs":0,"altHeld":false})";

class Routing : public ::testing::Test {
 protected:
  void SetUp() override {
    // Engines without models: a turn ends without a transcript, quickly.
    transcription::EngineConfig config{data_.path(), {"http://127.0.0.1:9"}, {}, nullptr, 1};
    set_speech_engines({transcription::make_local_transcriber(config),
                        vad::make_silero_vad(vad::VadConfig{data_.path(), {"http://127.0.0.1:9"}, {}})});
    set_hold_timer([this](std::chrono::milliseconds delay, std::function<void()> fire) {
      EXPECT_EQ(delay, k_hero_hold);
      timers_.add(std::move(fire));
    });
    hotkeys::local_hotkey_settings().set_hud_debounce_enabled(true);
    hotkeys::hotkey_registry().set_all({});
    shell_.set_broadcast_observer([this](const auto& b) { seen_.add(b.event + " " + b.payload_json); });
    ASSERT_TRUE(shell_.manage(std::make_shared<AppState>(platform::sim::make_platform(), nullptr)));
    state_ = shell_.app_state();
    hook_ = dynamic_cast<platform::KeyHook*>(state_->hotkey_backend.get());
    ASSERT_NE(hook_, nullptr);
    ASSERT_TRUE(start_hotkeys(shell_, *state_));
  }
  void TearDown() override {
    on_escape(shell_);  // ends a turn still running
    drain();  // and lets go of the AppState the dispatch thread looked up
    (void)state_->hotkey_backend->stop_hotkey_hook();
    hotkeys::local_hotkey_settings().set_hud_debounce_enabled(true);
  }
  // Everything queued for the dispatch thread has run once a marker behind
  // it has: a broadcast seen is not yet the event handled.
  void drain() {
    std::promise<void> drained;
    (void)hook_->arm_key_capture([&](std::uint32_t) { drained.set_value(); });
    hook_->hook_key(255, true, t0_, false);
    EXPECT_EQ(drained.get_future().wait_for(20s), std::future_status::ready);
  }
  // A whole hold of the hero key, as the hook sees it.
  void hero(bool down, int at_ms) { hook_->hook_key(165, down, t0_ + std::chrono::milliseconds(at_ms), false); }
  bool slot_holds_turn() { return !state_->current_voice_turn.lock().empty(); }

  // Destroyed last: the shell's AppState ends the dispatch thread, whose
  // last callbacks may still use what is declared before it.
  struct Restore {
    ~Restore() {
      set_hold_timer({});
      set_speech_engines({});
    }
  } restore_;
  test::TempDir data_;
  test::EventLines seen_;  // broadcasts as "event payload"
  ManualTimers timers_;
  shell::HeadlessShell shell_;
  std::shared_ptr<AppState> state_;
  platform::KeyHook* hook_ = nullptr;
  platform::KeyHook::Instant t0_ = platform::KeyHook::Instant{} + 500s;
};

TEST_F(Routing, ATapAnnouncesPressAndReleaseAndStartsNoTurn) {
  hero(true, 0);
  hero(false, 120);
  drain();
  ASSERT_EQ(seen_.count(R"(tallowmere://hotkey {"role":"hero","phase":"release","heldMs":120,"altHeld":false})"), 1u);
  ASSERT_EQ(timers_.pending(), 1u);
  timers_.fire_all();  // the release moved the counter on: the timer does nothing
  EXPECT_FALSE(slot_holds_turn());
  EXPECT_EQ(seen_.count(k_press), 1u);
  EXPECT_EQ(seen_.count("tallowmere://hud-state"), 0u);
}

TEST_F(Routing, AHoldStartsTheTurnAfterTheTimerAndTheReleaseFinishesIt) {
  hero(true, 0);
  ASSERT_TRUE(timers_.wait_pending(1));
  timers_.fire_all();
  EXPECT_TRUE(slot_holds_turn());
  EXPECT_EQ(seen_.count(R"(tallowmere://hud-state {"tag":"listening"})"), 1u);
  EXPECT_TRUE(state_->hotkey_backend->escape_intercepted());  // the HUD is up

  hero(false, 600);
  // The release ran the turn's end on the dispatch thread.
  ASSERT_TRUE(seen_.wait_for("tallowmere://turn-ended", 1));
  EXPECT_FALSE(slot_holds_turn());
}

std::size_t thread_count() {
  std::size_t n = 0;
  for ([[maybe_unused]] const auto& entry : std::filesystem::directory_iterator("/proc/self/task")) ++n;
  return n;
}

// The program's own hold timer: a press waits for its hold without a thread
// of its own (a tap leaves nothing behind), and a hold still starts the turn.
TEST_F(Routing, TheBuiltInHoldTimerTakesNoThreadPerPressAndStartsAHeldTurn) {
  set_hold_timer({});
  (void)async_runtime();  // its pool and event loop run already in the program
  const std::size_t before = thread_count();
  hero(true, 0);
  drain();
  EXPECT_EQ(thread_count(), before);
  hero(false, 120);
  drain();
  EXPECT_FALSE(slot_holds_turn());

  hero(true, 1000);
  ASSERT_TRUE(seen_.wait_for(R"(tallowmere://hud-state {"tag":"listening"})", 1));
  hero(false, 1800);
  ASSERT_TRUE(seen_.wait_for("tallowmere://turn-ended", 1));
  EXPECT_FALSE(slot_holds_turn());
}

TEST_F(Routing, WithoutDebouncingThePressStartsTheTurnAndAShortReleaseDropsIt) {
  hotkeys::local_hotkey_settings().set_hud_debounce_enabled(false);
  hero(true, 0);
  ASSERT_TRUE(seen_.wait_for(R"(tallowmere://hud-state {"tag":"listening"})", 1));
  EXPECT_EQ(timers_.pending(), 0u);
  hero(false, 30);  // below the 50 ms minimum hold
  ASSERT_TRUE(seen_.wait_for(R"(tallowmere://hud-state {"tag":"hidden"})", 1));
  EXPECT_FALSE(slot_holds_turn());
  EXPECT_FALSE(state_->audio_capture->is_recording());
  EXPECT_EQ(seen_.count("tallowmere://turn-ended"), 0u);
  EXPECT_FALSE(state_->hotkey_backend->escape_intercepted());
}

TEST_F(Routing, TheDictationKeyAndAnApprovalOnlyAnnounce) {
  hook_->hook_key(92, true, t0_, true);
  hook_->hook_key(92, false, t0_ + 700ms, false);
  state_->approval_showing.store(true);
  hero(true, 1000);
  hero(false, 1900);
  drain();
  ASSERT_EQ(seen_.count(R"(tallowmere://hotkey {"role":"hero","phase":"release","heldMs":900)"), 1u);
  EXPECT_EQ(seen_.count(R"(tallowmere://hotkey {"role":"dictation","phase":"press","heldMs":0,"altHeld":true})"), 1u);
  EXPECT_EQ(timers_.pending(), 0u);
  EXPECT_FALSE(slot_holds_turn());
  EXPECT_EQ(seen_.count("tallowmere://hud-state"), 0u);
}

TEST_F(Routing, EscapeCancelsTheTurnAndTheLaterReleaseFindsNothing) {
  // With no turn: the HUD still hides and the UI is told to cancel.
  on_escape(shell_);
  EXPECT_EQ(seen_.all(), (std::vector<std::string>{R"(tallowmere://hud-state {"tag":"hidden"})",
                                                     "tallowmere://hud-cancel null"}));

  hero(true, 0);
  ASSERT_TRUE(timers_.wait_pending(1));
  timers_.fire_all();
  ASSERT_TRUE(slot_holds_turn());
  auto stop_flag = live_transcribe_stop_slot().get();
  ASSERT_TRUE(stop_flag);
  // Escape reaches the handler through the hook while the HUD is up.
  EXPECT_TRUE(hook_->hook_key(platform::k_vk_escape, true, t0_ + 700ms, false));
  EXPECT_TRUE(hook_->hook_key(platform::k_vk_escape, false, t0_ + 750ms, false));
  ASSERT_TRUE(seen_.wait_for("tallowmere://hud-cancel", 2));
  EXPECT_TRUE(stop_flag->load());
  EXPECT_FALSE(slot_holds_turn());
  EXPECT_FALSE(state_->audio_capture->is_recording());
  EXPECT_FALSE(state_->hotkey_backend->escape_intercepted());

  hero(false, 900);
  drain();
  ASSERT_EQ(seen_.count(R"(tallowmere://hotkey {"role":"hero","phase":"release")"), 1u);
  EXPECT_EQ(seen_.count("tallowmere://turn-ended"), 0u);
}

TEST_F(Routing, AReleaseAppliesTheMinimumHoldOfTheTurnItTakes) {
  hotkeys::BindingsSnapshot bindings;
  bindings.dictation.min_hold_ms = 1000;
  hotkeys::hotkey_registry().set_all(bindings);
  {
    auto engines = speech_engines();
    auto slot = state_->current_voice_turn.lock();
    slot.session() = std::make_shared<VoiceSession>(VoiceSessionKind::Dictation, engines.transcriber,
                                                    engines.detector, std::make_shared<ShellVoiceUiSink>(shell_),
                                                    nullptr);
  }
  hero(true, 0);
  hero(false, 600);  // long enough for a hero turn, too short for the dictation
  ASSERT_TRUE(seen_.wait_for(R"(tallowmere://hud-state {"tag":"hidden"})", 1));
  EXPECT_FALSE(slot_holds_turn());
  EXPECT_EQ(seen_.count("tallowmere://turn-ended"), 0u);
}

TEST(HotkeyPayload, KeysInOrder) {
  EXPECT_EQ(hotkey_event_payload({HotkeyRole::Dictation, platform::HotkeyPhase::Release, 42, false}).dump(),
            R"({"role":"dictation","phase":"release","heldMs":42,"altHeld":false})");
}

}  // namespace
}  // namespace tallowmere::app
