/*
 * Finds the desktop application registered for a URL scheme by reading XDG configuration files
 * itself, without starting a helper process. The environment is first turned into an XdgDirs
 * value, which fixes where to search; the mimeapps.list files there yield a desktop id, and the id
 * leads to a .desktop file whose Exec value is returned. Nothing is cached, so each lookup reads
 * the files afresh, and a file that cannot be opened is skipped as if absent. Callers may pass
 * their own XdgDirs to run the same search on other directories.
 */
#include <cctype>
#include <cstdlib>
#include <fstream>
#include <sstream>

#include "platform/scheme_handler.h"

namespace tallowmere::platform {

namespace {

namespace stdfs = std::filesystem;

// `fallback` stands in when the variable is unset, empty or holds no absolute path. "/a::b:/c"
// gives /a and /c, in that order: the empty item and the relative b are dropped.
std::vector<stdfs::path> split_paths(const char* value, std::vector<stdfs::path> fallback) {
  if (value == nullptr || *value == '\0') return fallback;
  std::vector<stdfs::path> out;
  std::string_view rest = value;
  while (!rest.empty()) {
    const auto colon = rest.find(':');
    const std::string_view item = rest.substr(0, colon);
    // Relative entries are invalid and ignored.
    if (!item.empty() && item.front() == '/') out.emplace_back(item);
    // The last item has no colon after it. Going on would add 1 to npos, which wraps to 0, and the
    // loop would never end.
    if (colon == std::string_view::npos) break;
    rest.remove_prefix(colon + 1);
  }
  return out.empty() ? fallback : out;
}

std::optional<std::string> read_text(const stdfs::path& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return std::nullopt;
  std::ostringstream text;
  text << in.rdbuf();
  return text.str();
}

std::string_view trim(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t' || s.front() == '\r')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t' || s.back() == '\r')) s.remove_suffix(1);
  return s;
}

// The value of `key` in `group` of an ini-style file.
std::optional<std::string> ini_value(std::string_view text, std::string_view group, std::string_view key) {
  bool in_group = false;
  std::size_t start = 0;
  while (start < text.size()) {
    auto end = text.find('\n', start);
    if (end == std::string_view::npos) end = text.size();
    const std::string_view line = trim(text.substr(start, end - start));
    // For a last line without a newline this is one past the end, which ends the loop.
    start = end + 1;
    if (line.empty() || line.front() == '#') continue;
    if (line.front() == '[') {
      // Each header sets the flag anew, so the next group closes this one, and a group that
      // appears twice is read in both places.
      in_group = line == "[" + std::string(group) + "]";
      continue;
    }
    if (!in_group) continue;
    const auto eq = line.find('=');
    if (eq == std::string_view::npos) continue;
    // Only the first '=' splits, so a value may hold more of them. The first matching key wins.
    if (trim(line.substr(0, eq)) == key) return std::string(trim(line.substr(eq + 1)));
  }
  return std::nullopt;
}

// The mimeapps.list files in the order of precedence.
std::vector<stdfs::path> mimeapps_lists(const XdgDirs& dirs) {
  std::vector<stdfs::path> out;
  auto add_dir = [&](const stdfs::path& dir) {
    if (dir.empty()) return;
    for (const auto& desktop : dirs.current_desktops) out.push_back(dir / (desktop + "-mimeapps.list"));
    out.push_back(dir / "mimeapps.list");
  };
  add_dir(dirs.config_home);
  for (const auto& d : dirs.config_dirs) add_dir(d);
  if (!dirs.data_home.empty()) add_dir(dirs.data_home / "applications");
  for (const auto& d : dirs.data_dirs) add_dir(d / "applications");
  return out;
}

// The id is later joined to an applications directory. A slash could lead out of it, and joining
// an absolute path would drop the directory altogether.
bool valid_desktop_id(std::string_view id) {
  return !id.empty() && id.ends_with(".desktop") && id.find('/') == std::string_view::npos && id != "." &&
         id != "..";
}

}  // namespace

XdgDirs xdg_dirs_from_environment() {
  XdgDirs dirs;
  const char* home = std::getenv("HOME");
  const stdfs::path home_dir = home != nullptr ? stdfs::path(home) : stdfs::path();
  auto from_env = [&](const char* name, const char* fallback_rel) -> stdfs::path {
    const char* v = std::getenv(name);
    if (v != nullptr && *v == '/') return v;
    // Without HOME the path stays empty, and the searches below leave that directory out.
    return home_dir.empty() ? stdfs::path() : home_dir / fallback_rel;
  };
  dirs.config_home = from_env("XDG_CONFIG_HOME", ".config");
  dirs.data_home = from_env("XDG_DATA_HOME", ".local/share");
  dirs.config_dirs = split_paths(std::getenv("XDG_CONFIG_DIRS"), {"/etc/xdg"});
  dirs.data_dirs = split_paths(std::getenv("XDG_DATA_DIRS"), {"/usr/local/share", "/usr/share"});
  if (const char* desktops = std::getenv("XDG_CURRENT_DESKTOP")) {
    std::string_view rest = desktops;
    while (!rest.empty()) {
      const auto colon = rest.find(':');
      std::string item(rest.substr(0, colon));
      for (auto& c : item) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
      if (!item.empty()) dirs.current_desktops.push_back(std::move(item));
      if (colon == std::string_view::npos) break;
      rest.remove_prefix(colon + 1);
    }
  }
  return dirs;
}

std::optional<std::string> default_scheme_handler_id(std::string_view scheme, const XdgDirs& dirs) {
  const std::string key = "x-scheme-handler/" + std::string(scheme);
  for (const auto& list : mimeapps_lists(dirs)) {
    auto text = read_text(list);
    if (!text) continue;
    auto value = ini_value(*text, "Default Applications", key);
    if (!value) continue;
    // A list of ids; the first one is the default.
    std::string_view ids = *value;
    while (!ids.empty()) {
      const auto semi = ids.find(';');
      const std::string_view id = trim(ids.substr(0, semi));
      // ";a/b.desktop;web.desktop" gives web.desktop. If no id in the list is valid, the next file
      // is tried.
      if (valid_desktop_id(id)) return std::string(id);
      if (semi == std::string_view::npos) break;
      ids.remove_prefix(semi + 1);
    }
  }
  return std::nullopt;
}

std::optional<std::string> default_scheme_handler(std::string_view scheme, const XdgDirs& dirs) {
  auto id = default_scheme_handler_id(scheme, dirs);
  if (!id) return std::nullopt;
  std::vector<stdfs::path> app_dirs;
  if (!dirs.data_home.empty()) app_dirs.push_back(dirs.data_home / "applications");
  for (const auto& d : dirs.data_dirs) app_dirs.push_back(d / "applications");
  for (const auto& dir : app_dirs) {
    auto text = read_text(dir / *id);
    if (!text) continue;
    // The first file found settles the answer, so a user's copy hides the system's, even when it
    // has no Exec.
    return ini_value(*text, "Desktop Entry", "Exec");
  }
  return std::nullopt;
}

std::optional<std::string> default_scheme_handler(std::string_view scheme) {
  return default_scheme_handler(scheme, xdg_dirs_from_environment());
}

}  // namespace tallowmere::platform
