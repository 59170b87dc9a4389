/*
 * Turns raw key transitions into presses and releases of two bound keys and delivers them to
 * callbacks by two routes. Transitions from the source enter at hook_key, which steps the shared
 * state under the state lock and queues a message for the dispatch thread. Transitions from the
 * page or the held-key poll enter at handle_key_event, which steps the same state but calls back
 * directly, without passing through the queue. Callbacks are held by shared pointer, so each route
 * takes its own reference under the lock and makes the call after letting go of it.
 */
#include "platform/hotkey_hook.h"

#include <fmt/format.h>

#include "util/log.h"
#include "util/runtime.h"

namespace tallowmere::platform {
namespace {

constexpr std::string_view k_target = "hotkey";

std::string_view debug_name(HotkeyRole role) { return role == HotkeyRole::Hero ? "Hero" : "Dictation"; }
std::string_view debug_name(HotkeyPhase phase) { return phase == HotkeyPhase::Press ? "Press" : "Release"; }

}  // namespace

std::string_view to_string(HotkeyRole role) { return role == HotkeyRole::Hero ? "hero" : "dictation"; }
std::string_view to_string(HotkeyPhase phase) { return phase == HotkeyPhase::Press ? "press" : "release"; }

std::string HotkeyEvent::debug() const {
  return fmt::format("HotkeyEvent {{ role: {}, phase: {}, held_ms: {}, alt_held: {} }}", debug_name(role),
                     debug_name(phase), held_ms, alt_held);
}

bool is_logged_modifier(std::uint32_t vk) {
  return vk == k_vk_lwin || vk == k_vk_rwin || (vk >= k_vk_lcontrol && vk <= k_vk_rmenu);
}

KeyHook::KeyHook(std::unique_ptr<KeySource> source) : source_(std::move(source)) {
  // The vector's size is the ring's capacity, so it must not be zero: slots are found modulo that
  // size, and growth doubles it.
  ring_.resize(k_dispatch_reserve);
}

// Must run on neither the dispatch thread nor a poll thread, because it joins both.
KeyHook::~KeyHook() {
  (void)stop_hotkey_hook();
  {
    std::lock_guard lock(channel_mutex_);
    closing_ = true;
  }
  channel_ready_.notify_all();
  if (dispatch_thread_.joinable()) dispatch_thread_.join();
  std::vector<std::thread> polls;
  {
    std::lock_guard lock(poll_mutex_);
    // Swapped out so that the joins happen without the poll lock. A poll thread needs that lock to
    // see that its generation has passed, and would otherwise never end.
    polls.swap(poll_threads_);
  }
  for (auto& t : polls) t.join();
}

std::pair<KeyBinding, KeyBinding> KeyHook::bindings() const {
  std::lock_guard lock(state_mutex_);
  return {state_.hero, state_.dictation};
}

// The caller holds the state lock. One press is tracked at a time: with hero on 165 and dictation
// on 92, 165 down at 1000 ms gives a hero press, 92 down and up meanwhile give nothing, and 165 up
// at 1250 ms gives a hero release with held_ms 250.
std::optional<HotkeyEvent> KeyHook::step_binding_state(State& state, std::uint32_t vk, bool down, Instant now,
                                                       bool alt) {
  std::optional<HotkeyRole> role;
  if (vk == state.hero.vk) {
    role = HotkeyRole::Hero;
  } else if (vk == state.dictation.vk) {
    role = HotkeyRole::Dictation;
  }
  if (!role) {
    if (down && is_logged_modifier(vk) && log::enabled(log::Level::Debug, k_target)) {
      log::debug(k_target, "modifier key pressed that matches no binding",
                 {{"vk", vk}, {"hero_vk", state.hero.vk}, {"dictation_vk", state.dictation.vk}});
    }
    return std::nullopt;
  }
  if (down) {
    // Auto-repeat, or the other bound key while one is held.
    if (state.pressed_role) return std::nullopt;
    state.pressed_role = role;
    state.press_instant = now;
    // Kept beside pressed_role as an atomic, so that the poll can read it without the state lock.
    held_vk_.store(vk);
    return HotkeyEvent{*role, HotkeyPhase::Press, 0, alt};
  }
  // Drops a release with no press on record, such as the key-up that follows a captured key-down,
  // and the release of the bound key that was ignored while the other was held.
  if (state.pressed_role != role) return std::nullopt;
  std::uint64_t held_ms = 0;
  // A release stamped earlier than its press counts as 0 ms; the cast to unsigned would turn a
  // negative span into a huge one.
  if (state.press_instant && now >= *state.press_instant) {
    held_ms = static_cast<std::uint64_t>(
        std::chrono::duration_cast<std::chrono::milliseconds>(now - *state.press_instant).count());
  }
  state.pressed_role.reset();
  state.press_instant.reset();
  held_vk_.store(-1);
  return HotkeyEvent{*role, HotkeyPhase::Release, held_ms, false};
}

bool KeyHook::hook_key(std::uint32_t vk, bool down, Instant now, bool alt) {
  // Tested before capture, so an intercepted Escape neither ends an armed capture nor reaches the
  // bindings.
  if (vk == k_vk_escape && escape_intercept_.load()) {
    // The key-up of a swallowed key-down is swallowed silently; any other
    // Escape transition reaches the handler (a key-up whose key-down went
    // by before interception began counts as a press).
    if (down || !escape_swallowed_.load()) {
      escape_swallowed_.store(down);
      std::shared_ptr<EscapeHandler> handler;
      {
        std::lock_guard lock(state_mutex_);
        handler = state_.escape;
      }
      if (handler) {
        Message m;
        m.kind = Message::Kind::Escape;
        m.escape = std::move(handler);
        forward(std::move(m));
      }
    } else {
      escape_swallowed_.store(false);
    }
    // Kept from other applications even when no handler is set.
    return true;
  }

  Message m;
  {
    std::lock_guard lock(state_mutex_);
    if (down && state_.capture) {
      m.kind = Message::Kind::Capture;
      // The move leaves the stored pointer null, which is what makes the capture one-shot.
      m.capture = std::move(state_.capture);
      m.vk = vk;
    } else {
      // Stepped before the sink is looked at, so the pressed state stays right even when nobody
      // listens.
      auto event = step_binding_state(state_, vk, down, now, alt);
      if (!event || !state_.sink) return false;
      m.kind = Message::Kind::Event;
      m.sink = state_.sink;
      m.event = *event;
    }
  }
  // Queued after the state lock is released, so the channel lock is never taken inside it.
  forward(std::move(m));
  return false;
}

void KeyHook::handle_key_event(std::uint32_t vk, bool down) {
  if (vk == k_vk_escape && escape_intercept_.load() && (down || !escape_swallowed_.load())) {
    escape_swallowed_.store(down);
    std::shared_ptr<EscapeHandler> handler;
    {
      std::lock_guard lock(state_mutex_);
      handler = state_.escape;
    }
    if (!handler || !*handler) return;
    log::debug(k_target, "escape → hud cancel (webview-forwarded)");
    (*handler)();
    return;
  }

  // Read before the lock: on a real machine it is a round trip to the
  // display server, which the hook procedure must not wait behind.
  const bool alt = down && source_->alt_down();
  // Unlocked by hand before each callback below, so a callback may itself arm a capture or change
  // a binding without deadlocking on this mutex.
  std::unique_lock lock(state_mutex_);
  if (down && state_.capture) {
    auto capture = std::move(state_.capture);
    lock.unlock();
    if (*capture) (*capture)(vk);
    return;
  }
  auto event = step_binding_state(state_, vk, down, std::chrono::steady_clock::now(), alt);
  auto sink = event ? state_.sink : nullptr;
  lock.unlock();
  if (!event || !sink || !*sink) return;
  log::debug(k_target, "hotkey event (webview-forwarded)", {{"event", event->debug()}});
  (*sink)(*event);
}

void KeyHook::forward(Message message) {
  {
    std::lock_guard lock(channel_mutex_);
    if (closing_) {
      log::error(k_target, "hotkey dispatch thread is gone — event dropped");
      return;
    }
    if (count_ == ring_.size()) {
      // A backlog as long as the ring: grow it, keeping the order.
      std::vector<Message> grown(ring_.size() * 2);
      for (std::size_t i = 0; i < count_; ++i) grown[i] = std::move(ring_[(head_ + i) % ring_.size()]);
      ring_ = std::move(grown);
      head_ = 0;
    }
    // The next free slot wraps around: with 1024 slots, head_ 1000 and 30 waiting, the message
    // goes to slot 6.
    ring_[(head_ + count_) % ring_.size()] = std::move(message);
    ++count_;
  }
  channel_ready_.notify_one();
}

void KeyHook::dispatch_thread_main() {
  set_thread_name("tallowmere-hotkey-dispatch");
  for (;;) {
    Message m;
    {
      std::unique_lock lock(channel_mutex_);
      channel_ready_.wait(lock, [&] { return count_ > 0 || closing_; });
      // Reached with an empty ring only when closing, so whatever was queued before the close is
      // still delivered.
      if (count_ == 0) return;
      // Moving the message out also empties the slot's pointers, so the ring does not keep an old
      // callback alive.
      m = std::move(ring_[head_]);
      head_ = (head_ + 1) % ring_.size();
      --count_;
    }
    switch (m.kind) {
      case Message::Kind::Capture:
        if (*m.capture) (*m.capture)(m.vk);
        break;
      case Message::Kind::Event:
        if (*m.sink) (*m.sink)(m.event);
        break;
      case Message::Kind::Escape:
        if (*m.escape) (*m.escape)();
        break;
    }
  }
}

std::expected<void, PlatformError> KeyHook::start_hotkey_hook(Sink sink) {
  std::lock_guard start_lock(start_mutex_);
  auto shared = std::make_shared<Sink>(std::move(sink));
  if (running_.exchange(true)) {
    std::lock_guard lock(state_mutex_);
    state_.sink = std::move(shared);
    return {};
  }
  {
    std::lock_guard lock(state_mutex_);
    state_.sink = std::move(shared);
    // A press left from an earlier run would make every new press look like auto-repeat.
    state_.pressed_role.reset();
    state_.press_instant.reset();
  }
  held_vk_.store(-1);
  {
    // Made before the first key can be seen, so that the hook procedure
    // never starts a thread.
    std::lock_guard lock(channel_mutex_);
    if (!dispatch_thread_.joinable()) dispatch_thread_ = std::thread([this] { dispatch_thread_main(); });
  }
  if (auto started = source_->start(*this); !started) {
    // Lets a later call try again; the dispatch thread already made stays and is reused.
    running_.store(false);
    return std::unexpected(PlatformError::os(started.error()));
  }
  // Each start and each effective stop moves the number on: a first start polls as 1, a stop makes
  // it 2 and the next start polls as 3, so the old thread cannot mistake the new run for its own.
  const auto generation = ++poll_generation_;
  std::lock_guard lock(poll_mutex_);
  poll_threads_.emplace_back([this, generation] { poll_thread_main(generation); });
  return {};
}

std::expected<void, PlatformError> KeyHook::stop_hotkey_hook() {
  std::lock_guard start_lock(start_mutex_);
  // Without a running hook nothing is cleared, so a handler or interception set before the start
  // is kept.
  if (!running_.exchange(false)) return {};
  source_->stop();
  {
    std::lock_guard lock(state_mutex_);
    // Messages already queued hold their own reference to the sink and are still delivered after
    // the stop.
    state_.sink.reset();
    state_.escape.reset();
    state_.pressed_role.reset();
    state_.press_instant.reset();
  }
  held_vk_.store(-1);
  {
    std::lock_guard lock(poll_mutex_);
    // Changed under the poll lock so that a poll thread cannot check the old number and then miss
    // the wake-up.
    ++poll_generation_;
  }
  poll_wake_.notify_all();
  // With running_ already false this clears the flags without calling the source.
  set_escape_armed(false);
  return {};
}

std::expected<void, PlatformError> KeyHook::set_hook_binding(HotkeyRole role, KeyBinding binding) {
  std::lock_guard lock(state_mutex_);
  const KeyBinding& other = role == HotkeyRole::Hero ? state_.dictation : state_.hero;
  // Only the key code counts: with dictation on 92, hero cannot take 92 even with other modifiers,
  // but may take its own key again with a new hold time.
  if (binding.vk == other.vk) {
    return std::unexpected(PlatformError::os(fmt::format("binding collides with the other role on vk={}", binding.vk)));
  }
  (role == HotkeyRole::Hero ? state_.hero : state_.dictation) = binding;
  return {};
}

std::expected<void, PlatformError> KeyHook::arm_key_capture(CaptureCallback callback) {
  // An empty callback still arms the capture: the next key-down is taken from the bindings and
  // nothing is called.
  auto shared = std::make_shared<CaptureCallback>(std::move(callback));
  std::lock_guard lock(state_mutex_);
  state_.capture = std::move(shared);
  return {};
}

std::expected<void, PlatformError> KeyHook::cancel_key_capture() {
  std::lock_guard lock(state_mutex_);
  state_.capture.reset();
  return {};
}

std::expected<void, PlatformError> KeyHook::set_escape_handler(EscapeHandler handler) {
  auto shared = std::make_shared<EscapeHandler>(std::move(handler));
  std::lock_guard lock(state_mutex_);
  state_.escape = std::move(shared);
  return {};
}

void KeyHook::set_escape_intercept(bool on) { set_escape_armed(on); }

void KeyHook::set_escape_armed(bool on) {
  const bool was = escape_intercept_.exchange(on);
  // Forgets a swallowed key-down, so a key-up arriving after interception is switched on again
  // counts as a press.
  escape_swallowed_.store(false);
  // Before the source runs, its start grabs Escape when interception is on.
  if (was != on && running_.load()) source_->set_escape_grab(on);
}

void KeyHook::poll_held_key(std::chrono::milliseconds settle) {
  const auto vk = held_vk_.load();
  if (vk < 0) return;
  auto down = source_->key_down(static_cast<std::uint32_t>(vk));
  // An unknown key state is treated like a held key, so no release is made up on a guess.
  if (!down || *down) return;
  if (settle.count() > 0) {
    std::this_thread::sleep_for(settle);
    if (held_vk_.load() != vk) return;  // the release arrived after all
    down = source_->key_down(static_cast<std::uint32_t>(vk));
    if (!down || *down) return;
  }
  log::warn(k_target, "bound key is no longer down but no key-up arrived — synthesizing the lost release",
            {{"vk", vk}});
  handle_key_event(static_cast<std::uint32_t>(vk), false);
}

void KeyHook::poll_thread_main(std::uint64_t generation) {
  set_thread_name("tallowmere-heldkey-poll");
  for (;;) {
    {
      std::unique_lock lock(poll_mutex_);
      // Woken early only to end: a stop moves the generation on.
      poll_wake_.wait_for(lock, k_poll_period, [&] { return poll_generation_.load() != generation; });
      if (poll_generation_.load() != generation) return;
    }
    // Runs without the poll lock, since it may sleep and call the sink, and a stop needs that lock
    // meanwhile.
    poll_held_key();
  }
}

}  // namespace tallowmere::platform
