// The system-wide keyboard hook and the two key bindings.
//
// Key codes are Windows virtual-key codes everywhere (bindings, events, the
// wire and hotkeys.json): the UI and the stored files speak them, and each
// machine twin maps its own key identifiers onto them.
#pragma once

#include <cstdint>
#include <expected>
#include <functional>
#include <string>
#include <string_view>

#include "platform/error.h"

namespace tallowmere::platform {

enum class HotkeyRole : std::uint8_t { Hero = 0, Dictation = 1 };
enum class HotkeyPhase : std::uint8_t { Press = 0, Release = 1 };

std::string_view to_string(HotkeyRole role);    // "hero", "dictation"
std::string_view to_string(HotkeyPhase phase);  // "press", "release"

// One role's key. Only `vk` takes part in matching; the rest is the UI's,
// stored and handed back unchanged.
struct KeyBinding {
  std::uint32_t vk = 0;
  std::uint32_t modifiers = 0;
  bool modifier_only = false;
  std::uint64_t min_hold_ms = 0;
  bool operator==(const KeyBinding&) const = default;
};

// The keys a fresh installation uses: right Alt talks to the assistant,
// the right Windows (Super) key dictates.
inline constexpr KeyBinding k_default_hero_binding{165, 0, true, 50};
inline constexpr KeyBinding k_default_dictation_binding{92, 0, true, 50};

// Virtual-key codes the hook treats specially.
inline constexpr std::uint32_t k_vk_escape = 27;
inline constexpr std::uint32_t k_vk_lwin = 91;
inline constexpr std::uint32_t k_vk_rwin = 92;
inline constexpr std::uint32_t k_vk_lcontrol = 162;
inline constexpr std::uint32_t k_vk_rmenu = 165;

// One transition of a bound key.
struct HotkeyEvent {
  HotkeyRole role = HotkeyRole::Hero;
  HotkeyPhase phase = HotkeyPhase::Press;
  std::uint64_t held_ms = 0;  // 0 for a press; whole milliseconds since the press for a release
  bool alt_held = false;      // a press: either Alt key down; always false for a release
  bool operator==(const HotkeyEvent&) const = default;
  // "HotkeyEvent { role: Hero, phase: Press, held_ms: 0, alt_held: false }"
  std::string debug() const;
};

class HotkeyBackend {
 public:
  using Sink = std::function<void(const HotkeyEvent&)>;
  using CaptureCallback = std::function<void(std::uint32_t vk)>;
  using EscapeHandler = std::function<void()>;

  virtual ~HotkeyBackend() = default;

  // Stores the sink; when not running, installs the hook and starts its
  // threads, returning once the hook is in place or has failed. A second
  // call while running only replaces the sink. Events of keys seen by the
  // hook reach the sink on the dispatch thread, in order.
  virtual std::expected<void, PlatformError> start_hotkey_hook(Sink sink) = 0;
  // Ends the hook and the held-key poll, forgets the sink and the Escape
  // handler and turns Escape interception off; bindings stay.
  virtual std::expected<void, PlatformError> stop_hotkey_hook() = 0;
  // Refuses a `vk` bound to the other role; a press in progress is kept.
  virtual std::expected<void, PlatformError> set_hook_binding(HotkeyRole role, KeyBinding binding) = 0;
  // One-shot: the next key-down of any key goes to `callback` (not to the
  // bindings); arming again replaces it.
  virtual std::expected<void, PlatformError> arm_key_capture(CaptureCallback callback) = 0;
  virtual std::expected<void, PlatformError> cancel_key_capture() = 0;
  virtual std::expected<void, PlatformError> set_escape_handler(EscapeHandler handler) = 0;
  // While on, Escape (alone or with Alt, Super or Shift) is swallowed and
  // handed to the Escape handler instead of reaching other applications.
  virtual void set_escape_intercept(bool on) = 0;

  // A key transition that did not come through the hook (reported by the
  // page, or a release the held-key poll synthesises): runs the same
  // branches, calling the callbacks on the calling thread.
  virtual void handle_key_event(std::uint32_t vk, bool down) = 0;

  virtual bool running() const = 0;
  virtual bool escape_intercepted() const = 0;
};

}  // namespace tallowmere::platform
