/*
 * Keeps one on/off setting in an atomic, backed by a small JSON file. The getter and the setter
 * both go through the one-time load first, and the setter then updates memory before the file.
 */
#include "hotkeys/settings.h"

#include "util/fs.h"
#include "util/json.h"

namespace tallowmere::hotkeys {

bool read_hud_debounce_enabled(std::string_view text) {
  auto parsed = json::parse_strict(text);
  if (!parsed) return true;
  const json::Json* value = nullptr;
  if (parsed->is_object()) {
    auto it = parsed->find("hud_debounce_enabled");
    if (it == parsed->end()) return true;
    value = &*it;
  } else if (parsed->is_array() && parsed->size() == 1) {
    value = &(*parsed)[0];
  }
  // A scalar, or an array of any length but one, leaves the pointer null and gives true, as does a
  // value that is not a boolean.
  return value != nullptr && value->is_boolean() ? value->get<bool>() : true;
}

std::optional<std::filesystem::path> hotkey_local_settings_path() {
  std::filesystem::path folder;
  if (const auto roaming = fs::roaming_dir(); !roaming.empty()) {
    folder = fs::data_dir();
  } else if (auto temp = fs::private_temp_dir(); temp) {
    folder = *temp / "com.tallowmere";
  } else {
    return std::nullopt;
  }
  (void)fs::ensure_dir(folder);
  return folder / "hotkey_local_settings.json";
}

void LocalHotkeySettings::load_once() {
  std::call_once(loaded_, [this] {
    if (!path_) return;
    auto text = fs::read_file(*path_);
    enabled_.store(text ? read_hud_debounce_enabled(*text) : true);
  });
}

bool LocalHotkeySettings::hud_debounce_enabled() {
  load_once();
  return enabled_.load();
}

void LocalHotkeySettings::set_hud_debounce_enabled(bool enabled) {
  // Loading first uses up the once flag; otherwise a later first read would load the old file
  // value over the one stored here.
  load_once();
  enabled_.store(enabled);
  if (!path_) return;
  json::OrderedJson body = json::OrderedJson::object();
  body["hud_debounce_enabled"] = enabled;
  (void)fs::atomic_write(*path_, json::dump(body));
}

LocalHotkeySettings& local_hotkey_settings() {
  static LocalHotkeySettings settings(hotkey_local_settings_path());
  return settings;
}

}  // namespace tallowmere::hotkeys
