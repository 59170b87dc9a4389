// The built-in application configuration: identity, the three windows, the
// content-security policy of the web UI, the URL scheme and the updater.
// Everything is fixed when the program is built; nothing is read at run time.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace tallowmere::config {

struct Size {
  int width = 0;
  int height = 0;
};

struct WindowConfig {
  std::string label;     // "main", "hud", "tray"
  std::string url;       // relative to the app origin: "index.html#/hud"
  std::string title;
  Size size;             // logical pixels
  std::optional<Size> min_size;
  bool resizable = true;
  bool decorations = false;
  bool transparent = true;
  bool visible = true;          // at start
  bool focus_on_show = true;    // takes the focus when shown
  bool always_on_top = false;
  bool skip_taskbar = false;
  bool shadow = true;
  bool create_at_start = true;
  bool drag_drop = true;
};

struct UpdaterConfig {
  std::vector<std::string> endpoints;
  std::string pubkey;
};

struct AppConfig {
  std::string identifier;    // "ai.tallowmere.app"
  std::string product_name;  // "Tallowmere"
  std::string version;       // "0.1.89"
  std::vector<WindowConfig> windows;
  std::string content_security_policy;
  std::vector<std::string> deep_link_schemes;  // {"tallowmere"}
  UpdaterConfig updater;

  const WindowConfig* window(std::string_view label) const;
};

// Builds the configuration from the constants of the build. Called once by
// run on a thread with an 8 MiB stack.
AppConfig build_app_config();

// The policy's text for the given extra hosts (space separated lists).
std::string content_security_policy(std::string_view script_hosts, std::string_view connect_hosts);

// A build setting counts as configured when, trimmed, it is not empty and
// does not hold "REPLACE_".
bool is_configured_value(std::string_view value);

// The origin the web UI is served from, and the URL of a page on it.
inline constexpr std::string_view k_app_origin = "app://localhost";
std::string app_url(std::string_view relative);

}  // namespace tallowmere::config
