// The system-wide keyboard hook and the two key bindings.
#pragma once

#include <cstdint>
#include <expected>
#include <functional>

#include "platform/error.h"

namespace tallowmere::platform {

enum class HotkeyRole : std::uint8_t { Hero, Dictation };

struct KeyBinding {
  std::uint32_t vk = 0;         // virtual-key code; 0: no key bound
  std::uint32_t modifiers = 0;  // modifier bits
  bool modifier_only = false;
  std::uint64_t min_hold_ms = 0;
  bool operator==(const KeyBinding&) const = default;
};

// One press or release of a bound key.
struct HotkeyEvent {
  HotkeyRole role = HotkeyRole::Hero;
  bool pressed = true;         // false: released
  std::uint64_t held_ms = 0;   // on release: how long the key was held
  bool alt_held = false;
};

class HotkeyBackend {
 public:
  using Sink = std::function<void(const HotkeyEvent&)>;
  using EscapeSink = std::function<void()>;

  virtual ~HotkeyBackend() = default;

  virtual std::expected<void, PlatformError> set_binding(HotkeyRole role, KeyBinding binding) = 0;
  // Starts the hook and its threads; every press and release of a bound key
  // reaches `sink` on the hotkey dispatch thread.
  virtual std::expected<void, PlatformError> start(Sink sink) = 0;
  virtual std::expected<void, PlatformError> set_escape_handler(EscapeSink sink) = 0;
  virtual bool started() const = 0;
};

}  // namespace tallowmere::platform
