/*
 * Makes the running program the desktop's default opener for a list of URL schemes.
 * default_url_scheme_registration() works out the folders and the executable;
 * register_url_schemes() then writes the desktop entry, an optional icon and the defaults in
 * mimeapps.list. The functions that build or examine those texts touch no file, so their results
 * can be compared with what is on disk and an up-to-date setup causes no write. Nothing is
 * remembered between calls: each run decides afresh from the files it finds.
 */
#include "platform/url_scheme.h"

#include <algorithm>
#include <cstdlib>
#include <sstream>

#include "util/fs.h"

namespace tallowmere::platform {

namespace {

std::filesystem::path home_dir() {
  const char* home = std::getenv("HOME");
  return home && *home ? std::filesystem::path(home) : std::filesystem::path();
}

// A relative XDG_CONFIG_HOME is ignored, as the XDG base directory rules ask. Without a home
// folder the result is empty, not a bare ".config", which would resolve against the working
// folder; the caller tests for empty.
std::filesystem::path config_dir() {
  const char* xdg = std::getenv("XDG_CONFIG_HOME");
  if (xdg && *xdg && std::filesystem::path(xdg).is_absolute()) return xdg;
  auto home = home_dir();
  return home.empty() ? home : home / ".config";
}

// The result is a view into the caller's text and must not outlive it. Dropping '\r' lets lines
// from a file with CRLF endings match as well.
std::string_view trim(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t' || s.front() == '\r')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t' || s.back() == '\r')) s.remove_suffix(1);
  return s;
}

}  // namespace

// The order of the two passes matters: /opt/a$b first becomes "/opt/a\$b" and then "/opt/a\\$b",
// while a backslash in the path ends up as four. An empty path fails the plain test and yields a
// pair of quotes, so the argument keeps its place on the line.
std::string desktop_exec_argument(std::string_view path) {
  auto plain = [](char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '/' || c == '.' ||
           c == '_' || c == '-' || c == '+' || c == ',' || c == '@' || c == ':' || c == '=';
  };
  if (!path.empty() && std::all_of(path.begin(), path.end(), plain)) return std::string(path);
  // Inside double quotes the launcher wants `"`, `` ` ``, `$` and `\`
  // escaped with a backslash; the key file format then escapes every
  // backslash once more, and a literal `%` is written `%%`.
  std::string quoted = "\"";
  for (char c : path) {
    if (c == '"' || c == '`' || c == '$' || c == '\\') quoted += '\\';
    quoted += c;
  }
  quoted += '"';
  std::string out;
  for (char c : quoted) {
    if (c == '\\') out += "\\\\";
    else if (c == '%') out += "%%";
    else if (c == '\n') out += "\\n";
    else out += c;
  }
  return out;
}

// The %u is added outside desktop_exec_argument(), which would double its percent sign and so turn
// the launcher's URL placeholder into literal text. Equal input gives equal text, which
// register_url_schemes() relies on to skip the write.
std::string desktop_entry_text(const UrlSchemeRegistration& r) {
  std::string mime;
  for (const auto& s : r.schemes) mime += "x-scheme-handler/" + s + ";";
  std::ostringstream out;
  out << "[Desktop Entry]\n"
      << "Type=Application\n"
      << "Name=Kelu\n"
      << "Comment=Desktop companion of the Kelu assistant\n"
      << "Exec=" << desktop_exec_argument(r.executable.string()) << " %u\n"
      << "Icon=" << k_icon_name << "\n"
      << "Terminal=false\n"
      << "Categories=Network;Chat;\n"
      << "StartupWMClass=tallowmere\n"
      << "MimeType=" << mime << "\n";
  return out.str();
}

// Collects the schemes found with our entry as default and compares the count with the number
// asked for, so one scheme held by another program is enough for false. An empty scheme list gives
// true.
bool schemes_point_at(std::string_view mimeapps, const std::vector<std::string>& schemes,
                      std::string_view desktop_file_name) {
  std::vector<std::string> ours;
  bool in_section = false;
  std::istringstream in{std::string(mimeapps)};
  for (std::string line; std::getline(in, line);) {
    auto t = trim(line);
    if (!t.empty() && t.front() == '[') {
      in_section = t == "[Default Applications]";
      continue;
    }
    auto eq = t.find('=');
    if (!in_section || eq == std::string_view::npos) continue;
    auto key = trim(t.substr(0, eq));
    auto value = trim(t.substr(eq + 1));
    // A value may list several handlers, and the first one decides: "a.desktop;b.desktop;" gives
    // a.desktop. Without a semicolon find() returns npos and substr() takes the whole value.
    auto first = trim(value.substr(0, value.find(';')));
    for (const auto& s : schemes) {
      // The first line of a key counts, as for the readers of the file.
      if (key == "x-scheme-handler/" + s && std::find(ours.begin(), ours.end(), s) == ours.end() &&
          first == desktop_file_name) {
        ours.push_back(s);
      }
    }
  }
  return ours.size() == schemes.size();
}

// Works line by line so that other sections, comments and keys survive in their order. Our keys go
// right below the first [Default Applications] header, and older lines for the same schemes in
// such a section are dropped with their whole handler list. Each output line ends in a newline,
// even if the last input line had none.
std::string merge_mimeapps_list(std::string_view existing, const std::vector<std::string>& schemes,
                                std::string_view desktop_file_name) {
  constexpr std::string_view k_section = "[Default Applications]";
  std::vector<std::string> lines;
  std::istringstream in{std::string(existing)};
  for (std::string line; std::getline(in, line);) lines.push_back(line);

  auto is_scheme_key = [&](std::string_view line) {
    auto eq = line.find('=');
    if (eq == std::string_view::npos) return false;
    auto key = trim(line.substr(0, eq));
    for (const auto& s : schemes) {
      if (key == "x-scheme-handler/" + s) return true;
    }
    return false;
  };

  std::vector<std::string> out;
  bool in_section = false;
  bool section_seen = false;
  auto add_ours = [&] {
    for (const auto& s : schemes) out.push_back("x-scheme-handler/" + s + "=" + std::string(desktop_file_name) + ";");
  };
  for (const auto& line : lines) {
    auto t = trim(line);
    if (!t.empty() && t.front() == '[') {
      in_section = t == k_section;
      out.push_back(line);
      // A repeated [Default Applications] header is kept and still loses its old scheme lines, but
      // our keys are not added a second time.
      if (in_section && !section_seen) {
        section_seen = true;
        add_ours();
      }
      continue;
    }
    if (in_section && is_scheme_key(t)) continue;  // replaced by ours
    out.push_back(line);
  }
  if (!section_seen) {
    // An empty line separates the new section from earlier text; an empty file, or one that
    // already ends in a blank line, gets none.
    if (!out.empty() && !trim(out.back()).empty()) out.emplace_back();
    out.emplace_back(k_section);
    add_ours();
  }
  std::string text;
  for (const auto& l : out) text += l + "\n";
  return text;
}

// The icon fields and the desktop file name keep the defaults of the struct; this fills in just
// the paths and the schemes.
std::expected<UrlSchemeRegistration, std::string> default_url_scheme_registration(std::vector<std::string> schemes) {
  UrlSchemeRegistration r;
  auto data = fs::roaming_dir();
  auto config = config_dir();
  if (data.empty() || config.empty()) return std::unexpected("no home folder to register the URL scheme in");
  std::error_code ec;
  // The kernel's link names the binary really running, whatever argv[0] or PATH say.
  auto exe = std::filesystem::read_symlink("/proc/self/exe", ec);
  if (ec) return std::unexpected("read /proc/self/exe: " + ec.message());
  r.applications_dir = data / "applications";
  r.icons_dir = data / "icons";
  r.mimeapps_list = config / "mimeapps.list";
  r.executable = exe;
  r.schemes = std::move(schemes);
  return r;
}

// The desktop entry is written before mimeapps.list, so the default never names an entry that has
// yet to be created. An error returns at once and leaves the earlier steps in place; a later call
// finds them unchanged and goes on from there.
std::expected<void, std::string> register_url_schemes(const UrlSchemeRegistration& r) {
  if (auto ok = fs::ensure_dir(r.applications_dir); !ok) return std::unexpected(ok.error());
  auto entry = desktop_entry_text(r);
  auto entry_path = r.applications_dir / r.desktop_file_name;
  auto current = fs::read_file(entry_path);
  if (!current || *current != entry) {
    if (auto ok = fs::atomic_write(entry_path, entry, 0644); !ok) return std::unexpected(ok.error());
  }

  if (!r.icons_dir.empty() && !r.icon_png.empty()) {
    const auto size = std::to_string(r.icon_size);
    const auto icon = r.icons_dir / "hicolor" / (size + "x" + size) / "apps" / (std::string(k_icon_name) + ".png");
    auto present = fs::read_file(icon);
    if (!present || *present != r.icon_png) {
      if (auto ok = fs::ensure_dir(icon.parent_path()); !ok) return std::unexpected(ok.error());
      if (auto ok = fs::atomic_write(icon, r.icon_png, 0644); !ok) return std::unexpected(ok.error());
    }
  }

  // Only a missing file counts as empty. Any other read failure stops here, because merging into
  // an empty text would overwrite the user's other associations.
  std::string existing;
  if (auto text = fs::read_file(r.mimeapps_list)) {
    existing = std::move(*text);
  } else if (!text.error().missing) {
    return std::unexpected("read " + r.mimeapps_list.string() + ": " + text.error().message);
  }
  // The user's choice stands once it is ours: no rewrite at every start.
  if (schemes_point_at(existing, r.schemes, r.desktop_file_name)) return {};
  auto merged = merge_mimeapps_list(existing, r.schemes, r.desktop_file_name);
  if (merged == existing) return {};
  if (auto ok = fs::ensure_dir(r.mimeapps_list.parent_path()); !ok) return std::unexpected(ok.error());
  if (auto ok = fs::atomic_write(r.mimeapps_list, merged, 0644); !ok) return std::unexpected(ok.error());
  return {};
}

}  // namespace tallowmere::platform
