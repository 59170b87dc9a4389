// The keyboard hook every machine twin shares: the binding state machine,
// the hook procedure, the dispatch thread that runs callbacks off the hook
// thread, Escape interception and the held-key poll. What differs between
// machines (how key transitions are seen, how Escape is kept from other
// applications, how a key's state is read) sits behind KeySource.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "platform/hotkey.h"

namespace tallowmere::platform {

class KeyHook;

// What a machine gives the hook.
class KeySource {
 public:
  virtual ~KeySource() = default;
  // Starts seeing keys: from then on every key transition is handed to
  // `hook.hook_key` (on the source's own hook thread). Returns once keys are
  // being seen, or the reason they cannot be. When the hook's Escape
  // interception is already on, Escape is kept from other applications at
  // once.
  virtual std::expected<void, std::string> start(KeyHook& hook) = 0;
  virtual void stop() = 0;
  // Keeps Escape (alone and with Alt, Super or Shift) from other
  // applications, or lets it through again. May be called from any thread.
  virtual void set_escape_grab(bool on) = 0;
  // Whether either Alt key is down now (read outside the hook thread).
  virtual bool alt_down() = 0;
  // Whether the key is down now; nothing when the machine cannot tell.
  virtual std::optional<bool> key_down(std::uint32_t vk) = 0;
};

// The backend every twin uses, over its KeySource.
class KeyHook final : public HotkeyBackend {
 public:
  using Instant = std::chrono::steady_clock::time_point;

  explicit KeyHook(std::unique_ptr<KeySource> source);
  // Stops the hook and ends the dispatch thread after the messages queued.
  ~KeyHook() override;
  KeyHook(const KeyHook&) = delete;
  KeyHook& operator=(const KeyHook&) = delete;

  std::expected<void, PlatformError> start_hotkey_hook(Sink sink) override;
  std::expected<void, PlatformError> stop_hotkey_hook() override;
  std::expected<void, PlatformError> set_hook_binding(HotkeyRole role, KeyBinding binding) override;
  std::expected<void, PlatformError> arm_key_capture(CaptureCallback callback) override;
  std::expected<void, PlatformError> cancel_key_capture() override;
  std::expected<void, PlatformError> set_escape_handler(EscapeHandler handler) override;
  void set_escape_intercept(bool on) override;
  void handle_key_event(std::uint32_t vk, bool down) override;
  bool running() const override { return running_.load(); }
  bool escape_intercepted() const override { return escape_intercept_.load(); }

  // The hook procedure, called by the source on its hook thread for every
  // key transition it sees, with the time of the transition and whether an
  // Alt key was down. Never blocks on more than the short state lock and
  // never calls a callback itself; it allocates nothing while fewer than
  // k_dispatch_reserve messages wait for the dispatch thread. Returns true
  // when the transition must be kept from other applications (an
  // intercepted Escape).
  bool hook_key(std::uint32_t vk, bool down, Instant now, bool alt);

  // One look of the held-key poll: a bound key that is held by our state but
  // up on the machine gets its lost release. The poll thread runs it every
  // second. A key found up is looked at again after `settle`, so that a
  // release the machine has made but not yet handed to the hook is not
  // taken for a lost one.
  void poll_held_key(std::chrono::milliseconds settle = k_poll_settle);

  // The vk of the bound key that is down, or -1.
  std::int64_t held_vk() const { return held_vk_.load(); }
  std::pair<KeyBinding, KeyBinding> bindings() const;
  KeySource& source() { return *source_; }

  static constexpr std::size_t k_dispatch_reserve = 1024;
  static constexpr std::chrono::seconds k_poll_period{1};
  static constexpr std::chrono::milliseconds k_poll_settle{50};

 private:
  struct State {
    std::optional<Instant> press_instant;
    KeyBinding hero = k_default_hero_binding;
    KeyBinding dictation = k_default_dictation_binding;
    std::shared_ptr<Sink> sink;
    std::shared_ptr<CaptureCallback> capture;
    std::shared_ptr<EscapeHandler> escape;
    std::optional<HotkeyRole> pressed_role;
  };
  struct Message {
    enum class Kind : std::uint8_t { Capture, Event, Escape };
    Kind kind = Kind::Event;
    std::shared_ptr<CaptureCallback> capture;
    std::shared_ptr<Sink> sink;
    std::shared_ptr<EscapeHandler> escape;
    std::uint32_t vk = 0;
    HotkeyEvent event;
  };

  std::optional<HotkeyEvent> step_binding_state(State& state, std::uint32_t vk, bool down, Instant now, bool alt);
  void forward(Message message);
  void dispatch_thread_main();
  void poll_thread_main(std::uint64_t generation);
  void set_escape_armed(bool on);

  std::unique_ptr<KeySource> source_;

  mutable std::mutex state_mutex_;
  State state_;
  std::atomic<std::int64_t> held_vk_{-1};
  std::atomic<bool> escape_intercept_{false};
  std::atomic<bool> escape_swallowed_{false};
  std::atomic<bool> running_{false};
  std::mutex start_mutex_;  // one start or stop at a time

  // The held-key poll.
  std::atomic<std::uint64_t> poll_generation_{0};
  std::mutex poll_mutex_;
  std::condition_variable poll_wake_;
  std::vector<std::thread> poll_threads_;

  // The dispatch channel: unbounded, in order. A ring over a vector that
  // only grows when more than its capacity waits.
  std::mutex channel_mutex_;
  std::condition_variable channel_ready_;
  std::vector<Message> ring_;
  std::size_t head_ = 0;
  std::size_t count_ = 0;
  bool closing_ = false;
  std::thread dispatch_thread_;
};

// The key-up that matches no binding but names a modifier worth a debug
// line (Windows, Ctrl and Alt keys; Shift is left out).
bool is_logged_modifier(std::uint32_t vk);

}  // namespace tallowmere::platform
