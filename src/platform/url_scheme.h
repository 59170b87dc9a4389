// Registration of the program for the current user: a desktop entry in the
// user's applications folder that declares the URL schemes and shows the
// program in launchers with its icon, made the default handler of the
// schemes in the user's mimeapps.list. Files are written atomically, only
// when they would change, and nothing is run through a shell.
#pragma once

#include <expected>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

namespace tallowmere::platform {

struct UrlSchemeRegistration {
  std::filesystem::path applications_dir;  // ~/.local/share/applications
  std::filesystem::path mimeapps_list;     // ~/.config/mimeapps.list
  std::filesystem::path executable;        // absolute path of the program
  std::vector<std::string> schemes;        // {"tallowmere", "tallowmere-dev"}
  std::string desktop_file_name = "tallowmere.desktop";
  // The icon theme folder (~/.local/share/icons) and the icon's PNG; no
  // icon is installed when either is empty.
  std::filesystem::path icons_dir;
  std::string icon_png;
  int icon_size = 32;
};

inline constexpr std::string_view k_icon_name = "ai.tallowmere.app";

// The per-user places: $XDG_DATA_HOME/applications (else
// ~/.local/share/applications) and $XDG_CONFIG_HOME/mimeapps.list (else
// ~/.config/mimeapps.list), with the running program's path.
std::expected<UrlSchemeRegistration, std::string> default_url_scheme_registration(
    std::vector<std::string> schemes);

// Writes the desktop entry and the icon, and makes the entry the default
// handler of every scheme that is not ours already. mimeapps.list is left
// untouched when every scheme points at us; otherwise only those defaults
// change and its other entries are kept as they were.
std::expected<void, std::string> register_url_schemes(const UrlSchemeRegistration& registration);

// The program path as one argument of a desktop entry's Exec line. A path of
// plain characters stands bare, because launchers without a desktop
// environment's helper (xdg-open's generic mode) take the first word
// literally and do not remove quotes; any other path is quoted, with the
// characters the launcher treats specially escaped.
std::string desktop_exec_argument(std::string_view path);
// Whether the [Default Applications] of `mimeapps` (a mimeapps.list text)
// names `desktop_file_name` first for every scheme.
bool schemes_point_at(std::string_view mimeapps, const std::vector<std::string>& schemes,
                      std::string_view desktop_file_name);
// The desktop entry's text.
std::string desktop_entry_text(const UrlSchemeRegistration& registration);
// `existing` (the text of mimeapps.list, possibly empty) with every scheme's
// default set to the desktop file, in "[Default Applications]".
std::string merge_mimeapps_list(std::string_view existing, const std::vector<std::string>& schemes,
                                std::string_view desktop_file_name);

}  // namespace tallowmere::platform
