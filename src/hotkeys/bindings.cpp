/*
 * Turns key bindings into JSON and back, and carries them between the keyboard hook, the registry
 * in memory and a JSON file. A change goes to the hook, the registry and the file in that order,
 * so a binding the hook refuses reaches neither of the others. At start-up the path runs the other
 * way: the file is read and checked, its bindings are offered to the hook, and the registry takes
 * what the hook accepted. The registry's mutex guards its own snapshot; hook and file calls run
 * outside it.
 */
#include "hotkeys/bindings.h"

#include <system_error>

#include <fmt/format.h>

#include "util/fs.h"
#include "util/log.h"

namespace tallowmere::hotkeys {
namespace {

constexpr std::string_view k_target = "hotkey";
// The order is part of the format: the array form is read by position, and read_binding_values
// ties index 0 to vk through index 3 to the minimum hold. A reordering would change the meaning of
// array input.
constexpr std::string_view k_binding_keys[] = {"vk", "modifiers", "modifierOnly", "minHoldMs"};

// Converts one value into `out`. On failure `out` keeps its old value and the error gains the key,
// ending in "at `vk`" for instance.
template <class T>
bool read_field(const json::Json& value, std::string_view key, T& out, std::string& error) {
  auto converted = json::convert<T>(value);
  if (!converted) {
    error = fmt::format("{} at `{}`", converted.error(), key);
    return false;
  }
  out = *converted;
  return true;
}

// Needs four non-null pointers in the order of k_binding_keys. The && chain stops at the first
// value that does not convert, so the error names the earliest bad field and a half-filled binding
// is never returned.
std::expected<KeyBinding, std::string> read_binding_values(const json::Json* values[4]) {
  KeyBinding binding;
  std::string error;
  if (read_field(*values[0], k_binding_keys[0], binding.vk, error) &&
      read_field(*values[1], k_binding_keys[1], binding.modifiers, error) &&
      read_field(*values[2], k_binding_keys[2], binding.modifier_only, error) &&
      read_field(*values[3], k_binding_keys[3], binding.min_hold_ms, error)) {
    return binding;
  }
  return std::unexpected(error);
}

}  // namespace

std::optional<HotkeyRole> role_from_name(std::string_view name) {
  if (name == "hero") return HotkeyRole::Hero;
  if (name == "dictation") return HotkeyRole::Dictation;
  return std::nullopt;
}

std::expected<KeyBinding, std::string> read_key_binding(const json::Json& value) {
  // Pointers into `value`, not copies: they are used up before this function returns, while the
  // caller's JSON is still alive.
  const json::Json* values[4] = {};
  if (value.is_array()) {
    if (value.size() != 4) return std::unexpected(fmt::format("invalid length {}, expected an array of 4 values", value.size()));
    for (std::size_t i = 0; i < 4; ++i) values[i] = &value[i];
  } else if (value.is_object()) {
    // The keys are all located before any value is converted, so a missing minHoldMs is reported
    // ahead of a vk of the wrong type.
    for (std::size_t i = 0; i < 4; ++i) {
      auto it = value.find(k_binding_keys[i]);
      if (it == value.end()) return std::unexpected(fmt::format("missing field `{}`", k_binding_keys[i]));
      values[i] = &*it;
    }
  } else {
    return std::unexpected(fmt::format("invalid type: expected a key binding, found {}", json::type_name(value)));
  }
  return read_binding_values(values);
}

// Finds both roles first, then reads hero before dictation. An object without "dictation"
// therefore fails with that message even when its hero is malformed as well.
std::expected<BindingsSnapshot, std::string> read_bindings_snapshot(const json::Json& value) {
  const json::Json* hero = nullptr;
  const json::Json* dictation = nullptr;
  if (value.is_array()) {
    if (value.size() != 2) return std::unexpected(fmt::format("invalid length {}, expected an array of 2 bindings", value.size()));
    hero = &value[0];
    dictation = &value[1];
  } else if (value.is_object()) {
    auto h = value.find("hero");
    if (h == value.end()) return std::unexpected(std::string("missing field `hero`"));
    auto d = value.find("dictation");
    if (d == value.end()) return std::unexpected(std::string("missing field `dictation`"));
    hero = &*h;
    dictation = &*d;
  } else {
    return std::unexpected(fmt::format("invalid type: expected the bindings, found {}", json::type_name(value)));
  }
  BindingsSnapshot snapshot;
  auto h = read_key_binding(*hero);
  // The prefix tells the roles apart, as in "hero: missing field `vk`".
  if (!h) return std::unexpected(fmt::format("hero: {}", h.error()));
  auto d = read_key_binding(*dictation);
  if (!d) return std::unexpected(fmt::format("dictation: {}", d.error()));
  snapshot.hero = *h;
  snapshot.dictation = *d;
  return snapshot;
}

json::OrderedJson to_json(const KeyBinding& binding) {
  json::OrderedJson out = json::OrderedJson::object();
  out["vk"] = binding.vk;
  out["modifiers"] = binding.modifiers;
  out["modifierOnly"] = binding.modifier_only;
  out["minHoldMs"] = binding.min_hold_ms;
  return out;
}

json::OrderedJson to_json(const BindingsSnapshot& snapshot) {
  json::OrderedJson out = json::OrderedJson::object();
  out["hero"] = to_json(snapshot.hero);
  out["dictation"] = to_json(snapshot.dictation);
  return out;
}

std::string bindings_file_text(const BindingsSnapshot& snapshot) { return json::dump_pretty(to_json(snapshot)); }

std::optional<std::filesystem::path> hotkeys_json_path() {
  const auto roaming = fs::roaming_dir();
  if (roaming.empty()) return std::nullopt;
  return roaming / "ai.tallowmere.app" / "hotkeys.json";
}

BindingsFile read_bindings_file(const std::filesystem::path& path) {
  BindingsFile out;
  std::error_code ec;
  const auto size = std::filesystem::file_size(path, ec);
  // A file of exactly 65536 bytes is still read; 65537 is Corrupt. If the size cannot be had, no
  // exception is thrown and the read below settles whether the file is there.
  if (!ec && size > k_max_bindings_file_bytes) {
    out.status = FileRead::Corrupt;
    out.error = fmt::format("{} bytes is more than a bindings file holds", size);
    return out;
  }
  auto text = fs::read_file(path);
  if (!text) return out;  // missing or unreadable: as if never written
  auto parsed = json::parse_strict(*text);
  // A syntax error and a wrong shape end in the same Corrupt result, each with its own text. The
  // snapshot in `out` then still holds the defaults.
  auto snapshot = parsed ? read_bindings_snapshot(*parsed) : std::unexpected(parsed.error());
  if (!snapshot) {
    out.status = FileRead::Corrupt;
    out.error = snapshot.error();
    return out;
  }
  out.status = FileRead::Ok;
  out.snapshot = *snapshot;
  return out;
}

BindingsSnapshot BindingRegistry::snapshot() const {
  std::lock_guard lock(mutex_);
  return snapshot_;
}

// The copy is taken under the same lock as the change, so a change made by another thread cannot
// slip in between the two.
BindingsSnapshot BindingRegistry::set(HotkeyRole role, KeyBinding binding) {
  std::lock_guard lock(mutex_);
  snapshot_.of(role) = binding;
  return snapshot_;
}

void BindingRegistry::set_all(const BindingsSnapshot& snapshot) {
  std::lock_guard lock(mutex_);
  snapshot_ = snapshot;
}

// Built at the first call; C++ makes that initialisation safe when several threads arrive at once.
BindingRegistry& hotkey_registry() {
  static BindingRegistry registry;
  return registry;
}

std::expected<void, std::string> set_binding(platform::HotkeyBackend& hook, BindingRegistry& registry,
                                             HotkeyRole role, KeyBinding binding,
                                             const std::optional<std::filesystem::path>& file) {
  const auto other = role == HotkeyRole::Hero ? HotkeyRole::Dictation : HotkeyRole::Hero;
  // Only vk is compared: the same key with different modifiers still collides. Giving a role its
  // own current key again passes this test.
  if (registry.snapshot().of(other).vk == binding.vk) {
    return std::unexpected(fmt::format("binding collides with the other role on vk={}", binding.vk));
  }
  // The hook goes first because it can refuse; the early return then leaves the registry and the
  // file as they were.
  if (auto set = hook.set_hook_binding(role, binding); !set) return std::unexpected(set.error().to_string());
  const auto snapshot = registry.set(role, binding);
  if (file) {
    auto written = fs::ensure_dir(file->parent_path());
    // Written only when the folder is there. The text comes from the snapshot returned by the
    // registry, so the other role's binding is saved along with this one.
    if (written) written = fs::atomic_write(*file, bindings_file_text(snapshot));
    if (!written) log::warn(k_target, "failed to persist hotkey bindings", {{"error", written.error()}});
  }
  log::info(k_target, "bindings updated + persisted",
            {{"hero_vk", snapshot.hero.vk}, {"dictation_vk", snapshot.dictation.vk}});
  return {};
}

void restore_bindings(platform::HotkeyBackend& hook, BindingRegistry& registry,
                      const std::optional<std::filesystem::path>& file) {
  if (!file) return;
  const auto read = read_bindings_file(*file);
  if (read.status == FileRead::Missing) return;
  if (read.status == FileRead::Corrupt) {
    log::warn(k_target, "hotkeys.json is corrupt — using defaults", {{"error", read.error}});
    return;
  }
  const auto& wanted = read.snapshot;
  // Starts from the bindings in place and changes only where the hook accepts, so a refused role
  // keeps its earlier entry.
  auto applied = registry.snapshot();
  auto apply = [&](HotkeyRole role) {
    auto set = hook.set_hook_binding(role, wanted.of(role));
    if (set) {
      applied.of(role) = wanted.of(role);
    } else {
      log::warn(k_target, "failed to restore persisted binding",
                {{"role", platform::to_string(role)}, {"error", set.error().to_string()}});
    }
  };
  // Saved bindings that trade keys with the ones in place (the two roles
  // swapped, or the hero taking the dictation key) would collide one at a
  // time: the hero steps aside to a key neither binding uses first.
  if (wanted.hero.vk != wanted.dictation.vk && wanted.hero.vk == applied.dictation.vk) {
    // Only the key changes; the modifiers and hold time stay the hero's. Three keys are ruled out,
    // so the search ends at 3 at the latest: with 0, 1 and 2 taken it gives 3, and with 91 and 92
    // in play it stays at 0.
    KeyBinding aside = applied.hero;
    aside.vk = 0;
    while (aside.vk == wanted.hero.vk || aside.vk == wanted.dictation.vk || aside.vk == applied.dictation.vk) {
      ++aside.vk;
    }
    // Recorded only if the hook took it. Either way both saved bindings are still tried, dictation
    // first, as the hero's old key is what it may be waiting for.
    if (hook.set_hook_binding(HotkeyRole::Hero, aside)) applied.hero = aside;
    apply(HotkeyRole::Dictation);
    apply(HotkeyRole::Hero);
  } else {
    // Hero first: if the saved dictation key is the one the hero holds now, moving the hero frees
    // it before dictation asks for it.
    apply(HotkeyRole::Hero);
    apply(HotkeyRole::Dictation);
  }
  log::info(k_target, "restored persisted hotkey bindings",
            {{"hero_vk", applied.hero.vk}, {"dictation_vk", applied.dictation.vk}});
  // The registry holds what the hook holds, so the UI never shows a key
  // that does not work.
  registry.set_all(applied);
}

}  // namespace tallowmere::hotkeys
