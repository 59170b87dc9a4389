// Registration of the program's URL schemes for the current user: a desktop
// entry in the user's applications folder that declares the schemes, made
// the default handler in the user's mimeapps.list. Both files are written
// atomically and nothing is run through a shell.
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
};

// The per-user places: $XDG_DATA_HOME/applications (else
// ~/.local/share/applications) and $XDG_CONFIG_HOME/mimeapps.list (else
// ~/.config/mimeapps.list), with the running program's path.
std::expected<UrlSchemeRegistration, std::string> default_url_scheme_registration(
    std::vector<std::string> schemes);

// Writes the desktop entry and makes it the default handler of every scheme.
// Other entries of mimeapps.list are kept as they were.
std::expected<void, std::string> register_url_schemes(const UrlSchemeRegistration& registration);

// The program path as one argument of a desktop entry's Exec line: quoted,
// with the characters the launcher treats specially escaped.
std::string desktop_exec_argument(std::string_view path);
// The desktop entry's text.
std::string desktop_entry_text(const UrlSchemeRegistration& registration);
// `existing` (the text of mimeapps.list, possibly empty) with every scheme's
// default set to the desktop file, in "[Default Applications]".
std::string merge_mimeapps_list(std::string_view existing, const std::vector<std::string>& schemes,
                                std::string_view desktop_file_name);

}  // namespace tallowmere::platform
