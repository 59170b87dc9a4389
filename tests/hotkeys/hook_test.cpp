// The shared keyboard hook over the simulated keyboard: the binding state
// machine, the dispatch thread, capture, Escape interception, the held-key
// poll and the start and stop rules.
#include <gtest/gtest.h>

#include <condition_variable>
#include <mutex>

#include "platform/sim/hotkey_sim.h"
#include "util/runtime.h"

namespace tallowmere::platform {
namespace {

using namespace std::chrono_literals;
using Instant = KeyHook::Instant;

// What the callbacks received, with the name of the thread each ran on.
class Received {
 public:
  // Events are stored as their debug text, so they share one ordered list with markers and other
  // plain lines.
  void event(const HotkeyEvent& e) { add(e.debug()); }
  void add(std::string line) {
    {
      // Both lists grow under one lock, so threads_[i] names the thread that delivered lines_[i].
      // The lock is released before the notification, so a woken waiter need not block on it
      // again.
      std::lock_guard lock(mutex_);
      lines_.push_back(std::move(line));
      threads_.push_back(current_thread_name());
    }
    changed_.notify_all();
  }
  // Waits until `n` lines arrived (deadline 10 s) and returns them.
  std::vector<std::string> wait(std::size_t n) {
    std::unique_lock lock(mutex_);
    // On a timeout the lines so far are returned, and the caller's comparison fails. With `n`
    // lines already there it returns at once, so it cannot by itself prove that nothing more is
    // coming.
    changed_.wait_for(lock, 10s, [&] { return lines_.size() >= n; });
    return lines_;
  }
  // Waits until `n` lines equal to `marker` arrived; returns the others.
  std::vector<std::string> wait_marker(const std::string& marker, std::size_t n) {
    std::unique_lock lock(mutex_);
    // Markers stay in the list, so `n` counts all since the fixture began, not just the new ones.
    changed_.wait_for(lock, 10s, [&] {
      return static_cast<std::size_t>(std::count(lines_.begin(), lines_.end(), marker)) >= n;
    });
    std::vector<std::string> out;
    for (const auto& l : lines_) {
      if (l != marker) out.push_back(l);
    }
    return out;
  }
  std::vector<std::string> threads() {
    std::lock_guard lock(mutex_);
    return threads_;
  }

 private:
  std::mutex mutex_;
  std::condition_variable changed_;
  std::vector<std::string> lines_;
  std::vector<std::string> threads_;
};

// Formats the expected event with the same debug() as the received one, so the two can be compared
// as text.
std::string ev(HotkeyRole role, HotkeyPhase phase, std::uint64_t held, bool alt) {
  return HotkeyEvent{role, phase, held, alt}.debug();
}

class Hook : public ::testing::Test {
 protected:
  // keyboard_ is a plain pointer obtained from hook_ and not owned here. hook_ must be declared
  // first, as it is initialised first.
  Hook() : hook_(sim::make_sim_hotkey_backend()), keyboard_(sim::sim_keyboard(hook_.get())) {}
  void SetUp() override {
    ASSERT_TRUE(hook_->start_hotkey_hook([this](const HotkeyEvent& e) { received_.event(e); }));
  }
  // A marker through the same channel: once it arrives, everything fed
  // before it has been delivered.
  // Returns every line so far but the markers.
  std::vector<std::string> settle() {
    (void)hook_->arm_key_capture([this](std::uint32_t) { received_.add("marker"); });
    // 255 is bound to no role, and the capture takes its key-down, so the marker adds no hotkey
    // event of its own. It must not be used while a test's own capture is still armed.
    hook_->hook_key(255, true, t0_, false);
    hook_->hook_key(255, false, t0_, false);
    // The count goes up with each call: the third settle() waits for three markers, so an old one
    // cannot satisfy it.
    return received_.wait_marker("marker", ++markers_);
  }

  std::unique_ptr<KeyHook> hook_;
  sim::SimKeyboard* keyboard_;
  Received received_;
  std::size_t markers_ = 0;
  // Tests pass their own times to the hook, which makes held times exact and independent of the
  // real clock.
  Instant t0_ = Instant{} + 1000s;
};

// A transition fed to the hook procedure: vk, down, ms after t0, Alt.
struct Key {
  std::uint32_t vk;
  bool down;
  int at_ms;
  bool alt = false;
};

TEST_F(Hook, TheBindingStateMachineTurnsTransitionsIntoOnePressAndOneRelease) {
  const auto H = HotkeyRole::Hero, D = HotkeyRole::Dictation;
  const auto P = HotkeyPhase::Press, R = HotkeyPhase::Release;
  struct Case {
    const char* name;
    std::vector<Key> keys;
    std::vector<std::string> events;
  };
  // Held time is release minus press: in the unbound-keys case 92 goes down at 3 and up at 9,
  // giving 6. With a press at 500 and a release at 100 the difference would be negative, and the
  // unsigned result must be 0 instead of wrapping round.
  const Case cases[] = {
      {"auto-repeat gives one press", {{165, true, 0}, {165, true, 30}, {165, true, 60}, {165, false, 120}},
       {ev(H, P, 0, false), ev(H, R, 120, false)}},
      {"the other bound key while one is held is ignored",
       {{165, true, 0}, {92, true, 10}, {92, false, 20}, {165, false, 700}},
       {ev(H, P, 0, false), ev(H, R, 700, false)}},
      {"a release never pressed gives nothing", {{165, false, 0}, {92, false, 5}}, {}},
      {"alt is reported for a press only", {{92, true, 0, true}, {92, false, 45, true}},
       {ev(D, P, 0, true), ev(D, R, 45, false)}},
      {"unbound keys change nothing", {{65, true, 0}, {160, true, 1}, {91, true, 2}, {92, true, 3}, {65, false, 4}, {92, false, 9}},
       {ev(D, P, 0, false), ev(D, R, 6, false)}},
      {"a clock that went back gives zero", {{165, true, 500}, {165, false, 100}}, {ev(H, P, 0, false), ev(H, R, 0, false)}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Received is never cleared, so the lines from earlier cases are counted first and skipped in
    // the comparison below.
    const auto before = settle().size();
    for (const auto& k : c.keys) {
      // False means the key is not swallowed: even a bound key goes on to other applications.
      EXPECT_FALSE(hook_->hook_key(k.vk, k.down, t0_ + std::chrono::milliseconds(k.at_ms), k.alt));
    }
    auto lines = settle();
    EXPECT_EQ(std::vector<std::string>(lines.begin() + static_cast<std::ptrdiff_t>(before), lines.end()), c.events);
    // -1 means no key is held, so a case cannot influence the next one.
    EXPECT_EQ(hook_->held_vk(), -1);
  }
  // Every callback of hook origin ran on the dispatch thread.
  for (const auto& name : received_.threads()) EXPECT_EQ(name, "tallowmere-hotkey-dispatch");
}

TEST_F(Hook, ACaptureTakesTheNextKeyDownOnceAndItsKeyUpMakesNoRelease) {
  ASSERT_TRUE(hook_->arm_key_capture([this](std::uint32_t vk) { received_.add(fmt::format("captured {}", vk)); }));
  // A bound key is captured too, and still reaches other applications.
  EXPECT_FALSE(hook_->hook_key(165, true, t0_, false));
  // The capture kept the key-down from the bindings, so this key-up has no press to end. By the
  // time 119 goes down the capture is spent, and 119 is unbound, so it gives nothing either.
  hook_->hook_key(165, false, t0_ + 10ms, false);
  hook_->hook_key(119, true, t0_ + 20ms, false);
  hook_->hook_key(119, false, t0_ + 30ms, false);
  EXPECT_EQ(settle(), (std::vector<std::string>{"captured 165"}));

  // Cancelled: the next key-down goes to the bindings again.
  ASSERT_TRUE(hook_->arm_key_capture([this](std::uint32_t) { received_.add("wrong"); }));
  // Without the cancel, the next key-down would add "wrong" and the hero press would be lost.
  ASSERT_TRUE(hook_->cancel_key_capture());
  hook_->hook_key(165, true, t0_, false);
  hook_->hook_key(165, false, t0_ + 60ms, false);
  EXPECT_EQ(settle(), (std::vector<std::string>{"captured 165", ev(HotkeyRole::Hero, HotkeyPhase::Press, 0, false),
                                                ev(HotkeyRole::Hero, HotkeyPhase::Release, 60, false)}));
}

TEST_F(Hook, EscapeIsSwallowedAndHandledOnlyWhileIntercepted) {
  ASSERT_TRUE(hook_->set_escape_handler([this] { received_.add("escape"); }));
  // A handler alone is not enough: until interception is switched on, Escape passes through and
  // the handler is not called.
  EXPECT_FALSE(keyboard_->key(k_vk_escape, true));
  EXPECT_FALSE(keyboard_->key(k_vk_escape, false));
  EXPECT_TRUE(settle().empty());

  hook_->set_escape_intercept(true);
  EXPECT_TRUE(keyboard_->escape_grabbed());
  EXPECT_TRUE(keyboard_->key(k_vk_escape, true));   // handled
  EXPECT_TRUE(keyboard_->key(k_vk_escape, false));  // swallowed silently
  EXPECT_TRUE(keyboard_->key(k_vk_escape, false));  // a key-up without its key-down counts as a press
  // Three transitions give two calls: the key-down, and the second key-up, which had no key-down
  // left to pair with.
  EXPECT_EQ(settle(), (std::vector<std::string>{"escape", "escape"}));

  // A storm ends with every press handled once and nothing stuck.
  for (int i = 0; i < 2000; ++i) {
    keyboard_->key(k_vk_escape, true);
    // A repeated key-down is handled again, unlike a repeat of a bound key. Each round gives two
    // calls, so 2000 rounds add 4000 to the two from before.
    keyboard_->key(k_vk_escape, true);
    keyboard_->key(k_vk_escape, false);
  }
  EXPECT_EQ(settle().size(), 2u + 4000u);
  hook_->set_escape_intercept(false);
  EXPECT_FALSE(keyboard_->escape_grabbed());
  EXPECT_FALSE(keyboard_->key(k_vk_escape, true));
  EXPECT_FALSE(keyboard_->key(k_vk_escape, false));
  EXPECT_EQ(settle().size(), 4002u);
}

TEST_F(Hook, TenThousandHoldsArriveInOrder) {
  for (int i = 0; i < 10000; ++i) {
    // Hold i runs from i to i + 1 ms, so each release reports 1 and all pairs read the same. A
    // lost, doubled or swapped event breaks the alternation checked below.
    hook_->hook_key(165, true, t0_ + std::chrono::milliseconds(i), false);
    hook_->hook_key(165, false, t0_ + std::chrono::milliseconds(i + 1), false);
  }
  const auto lines = settle();
  ASSERT_EQ(lines.size(), 20000u);
  const auto press = ev(HotkeyRole::Hero, HotkeyPhase::Press, 0, false);
  const auto release = ev(HotkeyRole::Hero, HotkeyPhase::Release, 1, false);
  // ASSERT stops at the first wrong line and prints its index, instead of reporting thousands.
  for (std::size_t i = 0; i < lines.size(); ++i) ASSERT_EQ(lines[i], i % 2 == 0 ? press : release) << i;
}

TEST_F(Hook, ABindingOfTheOtherRolesKeyIsRefusedAndAPressInProgressIsKept) {
  // 92 is the dictation key. A refusal must leave both bindings as they were, not just the one
  // asked for.
  auto refused = hook_->set_hook_binding(HotkeyRole::Hero, KeyBinding{92, 0, true, 50});
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().to_string(), "os error: binding collides with the other role on vk=92");
  EXPECT_EQ(hook_->bindings(), std::make_pair(k_default_hero_binding, k_default_dictation_binding));

  hook_->hook_key(165, true, t0_, false);
  // The press started with 165 stays open across the change of key. A release is matched by role
  // through the present binding, so 165 no longer ends it but 119 does, although 119 never went
  // down. Held time still counts from the first press: 9 ms.
  ASSERT_TRUE(hook_->set_hook_binding(HotkeyRole::Hero, KeyBinding{119, 0, false, 80}));
  hook_->hook_key(165, false, t0_ + 5ms, false);  // no longer bound: the press stays
  hook_->hook_key(119, false, t0_ + 9ms, false);  // the hero role's release, by its new key
  EXPECT_EQ(settle(), (std::vector<std::string>{ev(HotkeyRole::Hero, HotkeyPhase::Press, 0, false),
                                                ev(HotkeyRole::Hero, HotkeyPhase::Release, 9, false)}));
}

TEST_F(Hook, TheHeldKeyPollSynthesisesALostReleaseOnItsOwnThread) {
  // Sent through the simulated keyboard, not straight to the hook, because the poll asks the
  // keyboard whether the key is still down.
  keyboard_->key(165, true);
  ASSERT_EQ(received_.wait(1).size(), 1u);
  EXPECT_EQ(hook_->held_vk(), 165);
  hook_->poll_held_key(0ms);  // still down: nothing (the poll runs on this thread)
  // This works as a check for silence because the poll would have delivered its event on this
  // thread before returning.
  EXPECT_EQ(received_.wait(1).size(), 1u);
  // The keyboard now has the key up, but the hook was not told, as when the system drops a key-up.
  keyboard_->lose_release(165);
  hook_->poll_held_key(0ms);
  auto lines = received_.wait(2);
  ASSERT_EQ(lines.size(), 2u);
  // The held time comes from the real clock here, so only the start of the text is compared.
  EXPECT_TRUE(lines[1].starts_with("HotkeyEvent { role: Hero, phase: Release,")) << lines[1];
  EXPECT_NE(received_.threads()[1], "tallowmere-hotkey-dispatch");
  EXPECT_EQ(hook_->held_vk(), -1);
  hook_->poll_held_key(0ms);
  EXPECT_EQ(received_.wait(2).size(), 2u);
}

TEST_F(Hook, KeysReportedFromOutsideRunOnTheCallersThread) {
  ASSERT_TRUE(hook_->set_escape_handler([this] { received_.add("escape"); }));
  keyboard_->key(18, true);  // Alt down on the machine
  // This call takes no Alt argument, so the state has to come from the keyboard, where Alt was put
  // down just before.
  hook_->handle_key_event(92, true);
  keyboard_->key(18, false);
  hook_->handle_key_event(92, false);
  hook_->set_escape_intercept(true);
  hook_->handle_key_event(k_vk_escape, true);
  hook_->handle_key_event(k_vk_escape, false);  // after a swallowed key-down: falls through, nothing
  const auto lines = received_.wait(3);
  ASSERT_EQ(lines.size(), 3u);
  EXPECT_EQ(lines[0], ev(HotkeyRole::Dictation, HotkeyPhase::Press, 0, true));
  EXPECT_TRUE(lines[1].starts_with("HotkeyEvent { role: Dictation, phase: Release,"));
  EXPECT_EQ(lines[2], "escape");
  for (const auto& name : received_.threads()) EXPECT_NE(name, "tallowmere-hotkey-dispatch");
}

TEST_F(Hook, StartTwiceReplacesTheSinkAndStopForgetsCallbacksButKeepsBindings) {
  // The sink below refers to this local object; the later stop makes the hook forget that sink
  // while the object is still alive.
  Received second;
  // A second start is accepted and replaces the sink. Had the first one still been fed, its lines
  // would show up in received_ further down.
  ASSERT_TRUE(hook_->start_hotkey_hook([&](const HotkeyEvent& e) { second.event(e); }));
  ASSERT_TRUE(hook_->set_hook_binding(HotkeyRole::Dictation, KeyBinding{93, 0, false, 50}));
  ASSERT_TRUE(hook_->set_escape_handler([this] { received_.add("escape"); }));
  hook_->set_escape_intercept(true);
  keyboard_->key(93, true);
  keyboard_->key(93, false);
  EXPECT_EQ(second.wait(2).size(), 2u);

  // Stopping also switches interception off, while the binding to 93 survives and works after the
  // next start without being set again.
  ASSERT_TRUE(hook_->stop_hotkey_hook());
  EXPECT_FALSE(hook_->running());
  EXPECT_FALSE(hook_->escape_intercepted());
  EXPECT_FALSE(keyboard_->key(k_vk_escape, true));  // not seen: the hook is off
  EXPECT_EQ(hook_->bindings().second.vk, 93u);

  ASSERT_TRUE(hook_->start_hotkey_hook([this](const HotkeyEvent& e) { received_.event(e); }));
  keyboard_->key(93, true);
  EXPECT_EQ(settle(), (std::vector<std::string>{ev(HotkeyRole::Dictation, HotkeyPhase::Press, 0, false)}));
  // Still two lines: the replaced sink did not see the press made after the restart.
  EXPECT_EQ(second.wait(2).size(), 2u);
}

TEST(HookBeforeStart, InterceptionTurnedOnEarlyGrabsEscapeWhenTheHookStarts) {
  auto hook = sim::make_sim_hotkey_backend();
  auto* keyboard = sim::sim_keyboard(hook.get());
  // Before the start the wish is only remembered; there is no running hook to grab the key for.
  // The start must then apply it.
  hook->set_escape_intercept(true);
  EXPECT_FALSE(keyboard->escape_grabbed());
  ASSERT_TRUE(hook->start_hotkey_hook([](const HotkeyEvent&) {}));
  EXPECT_TRUE(keyboard->escape_grabbed());
}

}  // namespace
}  // namespace tallowmere::platform
