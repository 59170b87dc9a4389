// The two key bindings as the user chose them: their JSON forms, the
// process-wide registry the commands and the hero routing read, the file
// they persist to (hotkeys.json), and how they reach the keyboard hook.
#pragma once

#include <expected>
#include <filesystem>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "platform/hotkey.h"
#include "util/json.h"

namespace tallowmere::hotkeys {

using platform::HotkeyRole;
using platform::KeyBinding;

struct BindingsSnapshot {
  KeyBinding hero = platform::k_default_hero_binding;
  KeyBinding dictation = platform::k_default_dictation_binding;
  const KeyBinding& of(HotkeyRole role) const { return role == HotkeyRole::Hero ? hero : dictation; }
  KeyBinding& of(HotkeyRole role) { return role == HotkeyRole::Hero ? hero : dictation; }
  bool operator==(const BindingsSnapshot&) const = default;
};

// "hero" and "dictation"; nothing for any other text.
std::optional<HotkeyRole> role_from_name(std::string_view name);

// Readers: an object with "vk", "modifiers", "modifierOnly", "minHoldMs"
// (all required, others ignored) or an array of the four values; a
// snapshot is an object with "hero" and "dictation" or a two-element array.
// Errors name the fault ("missing field `vk`", "invalid length 3, expected
// an array of 4 values", ...).
std::expected<KeyBinding, std::string> read_key_binding(const json::Json& value);
std::expected<BindingsSnapshot, std::string> read_bindings_snapshot(const json::Json& value);

// Keys in declaration order: {"vk", "modifiers", "modifierOnly", "minHoldMs"}
// and {"hero", "dictation"}.
json::OrderedJson to_json(const KeyBinding& binding);
json::OrderedJson to_json(const BindingsSnapshot& snapshot);

// The content of hotkeys.json: two-space indentation, no final line break.
std::string bindings_file_text(const BindingsSnapshot& snapshot);
// <roaming>/ai.tallowmere.app/hotkeys.json; nothing without a roaming folder.
std::optional<std::filesystem::path> hotkeys_json_path();

// Larger files are not bindings files: they are reported as corrupt
// without being read whole.
inline constexpr std::uintmax_t k_max_bindings_file_bytes = 64 * 1024;

enum class FileRead : std::uint8_t { Missing, Corrupt, Ok };
struct BindingsFile {
  FileRead status = FileRead::Missing;
  BindingsSnapshot snapshot;
  std::string error;  // Corrupt: why
};
// A missing or unreadable file is Missing; content that is not a snapshot
// (or is too large) is Corrupt.
BindingsFile read_bindings_file(const std::filesystem::path& path);

// The registry: the bindings the UI sees, the source of the collision test
// and of the minimum holds. It mirrors the hook's bindings.
class BindingRegistry {
 public:
  BindingsSnapshot snapshot() const;
  // Stores one role's binding and returns the whole snapshot after it.
  BindingsSnapshot set(HotkeyRole role, KeyBinding binding);
  void set_all(const BindingsSnapshot& snapshot);

 private:
  mutable std::mutex mutex_;
  BindingsSnapshot snapshot_;
};
BindingRegistry& hotkey_registry();

// Changes one role's binding: refused when its vk is the other role's
// ("binding collides with the other role on vk=92") or when the hook
// refuses it (the error's display text); otherwise the hook and the
// registry take it and the snapshot is persisted to `file` (a failure to
// persist is logged and does not fail the change).
std::expected<void, std::string> set_binding(platform::HotkeyBackend& hook, BindingRegistry& registry,
                                             HotkeyRole role, KeyBinding binding,
                                             const std::optional<std::filesystem::path>& file);

// Start-up: the bindings of `file` go to the hook (hero, then dictation)
// and to the registry; a missing file changes nothing, a corrupt one is
// logged and the defaults stay.
void restore_bindings(platform::HotkeyBackend& hook, BindingRegistry& registry,
                      const std::optional<std::filesystem::path>& file);

}  // namespace tallowmere::hotkeys
