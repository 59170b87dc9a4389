// Which program the desktop opens a URL scheme with: the default handler of
// "x-scheme-handler/<scheme>" named in the mimeapps.list files, and the
// Exec line of that desktop entry. Read from the files directly (the same
// places and order as xdg-mime), never through a shell.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace tallowmere::platform {

struct XdgDirs {
  std::filesystem::path config_home;               // $XDG_CONFIG_HOME or ~/.config
  std::vector<std::filesystem::path> config_dirs;  // $XDG_CONFIG_DIRS or /etc/xdg
  std::filesystem::path data_home;                 // $XDG_DATA_HOME or ~/.local/share
  std::vector<std::filesystem::path> data_dirs;    // $XDG_DATA_DIRS or /usr/local/share:/usr/share
  std::vector<std::string> current_desktops;       // $XDG_CURRENT_DESKTOP, lower case
};

XdgDirs xdg_dirs_from_environment();

// The desktop file id ("tallowmere.desktop") that is the default handler of
// the scheme, if any.
std::optional<std::string> default_scheme_handler_id(std::string_view scheme, const XdgDirs& dirs);

// The Exec line of the scheme's default handler (for example
// "\"/opt/tallowmere/tallowmere\" %u"), or nothing when no handler is set
// or its desktop entry cannot be read.
std::optional<std::string> default_scheme_handler(std::string_view scheme, const XdgDirs& dirs);
std::optional<std::string> default_scheme_handler(std::string_view scheme);

}  // namespace tallowmere::platform
