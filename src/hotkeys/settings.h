// The one local hotkey setting, hold debouncing of the hero key: kept in
// hotkey_local_settings.json, loaded once at its first use.
#pragma once

#include <atomic>
#include <filesystem>
#include <mutex>
#include <optional>
#include <string_view>

namespace tallowmere::hotkeys {

// {"hud_debounce_enabled": bool} or [bool]; anything unreadable, and an
// absent key, mean on.
bool read_hud_debounce_enabled(std::string_view text);

// <roaming>/com.tallowmere/hotkey_local_settings.json, or the same name in
// the private temporary folder without a roaming folder. The folder is
// created (a failure is ignored). Nothing when neither folder exists.
std::optional<std::filesystem::path> hotkey_local_settings_path();

class LocalHotkeySettings {
 public:
  // `path`: where the setting lives (nothing: kept in memory only).
  explicit LocalHotkeySettings(std::optional<std::filesystem::path> path) : path_(std::move(path)) {}

  bool hud_debounce_enabled();
  // Stores the value and writes the file; a failed write is ignored (the
  // value still holds until the program ends).
  void set_hud_debounce_enabled(bool enabled);

 private:
  void load_once();

  std::optional<std::filesystem::path> path_;
  std::once_flag loaded_;
  std::atomic<bool> enabled_{true};
};

// The process's settings, at hotkey_local_settings_path().
LocalHotkeySettings& local_hotkey_settings();

}  // namespace tallowmere::hotkeys
