/*
 * Checks how the program becomes the handler of its own link schemes on a Linux desktop, through a
 * desktop entry that names the executable and default lines in mimeapps.list. The text steps are
 * tested on plain strings first: quoting the path, merging the defaults, and deciding whether a
 * list already points at the entry. The later tests fill an UrlSchemeRegistration with temporary
 * paths, run register_url_schemes and read back the files it leaves. One of them sends a link
 * through the installed xdg-open, so that a separate reader of those files confirms they work.
 */
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <unistd.h>

#include <cstdlib>

#include "platform/url_scheme.h"
#include "support/child_process.h"
#include "support/temp_dir.h"
#include "util/fs.h"

namespace tallowmere::platform {
namespace {

TEST(DesktopExec, APlainPathStandsBareAnyOtherIsQuotedAndEscaped) {
  struct Case {
    std::string_view path;
    std::string_view expected;  // as it stands in the file
  };
  // Two layers of escaping apply. Inside quotes a backslash goes before a quote, dollar, backtick
  // or backslash, and each backslash is then doubled because the value is itself an escaped
  // string. So a quote ends up behind two backslashes, and a single backslash becomes four. A
  // percent sign is doubled because it would otherwise start a field code such as %u. An
  // apostrophe or blank only forces the quotes.
  const Case cases[] = {
      {"/usr/bin/tallowmere", "/usr/bin/tallowmere"},
      {"/home/ann/src/tallowmere-1.2/build+x/tallowmere", "/home/ann/src/tallowmere-1.2/build+x/tallowmere"},
      {"/opt/it's/tallowmere", R"("/opt/it's/tallowmere")"},
      {"/opt/Kelu App/tallowmere", R"("/opt/Kelu App/tallowmere")"},
      {"/opt/a\"b/$HOME/`x`", R"("/opt/a\\"b/\\$HOME/\\`x\\`")"},
      {"/opt/back\\slash", R"("/opt/back\\\\slash")"},
      {"/opt/100%/t", R"("/opt/100%%/t")"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path);
    EXPECT_EQ(desktop_exec_argument(c.path), c.expected);
  }
}

TEST(MimeappsList, OurDefaultsAreSetAndEverythingElseIsKept) {
  const std::vector<std::string> schemes{"tallowmere", "tallowmere-dev"};
  struct Case {
    std::string_view existing;
    std::string_view expected;
  };
  // Our lines go directly below the section heading in the order of the schemes, and an older line
  // for the same scheme is removed. The same key under Added Associations is left alone. A missing
  // section is appended after a blank line, but an empty file gets no leading blank.
  const Case cases[] = {
      {"",
       "[Default Applications]\nx-scheme-handler/tallowmere=tallowmere.desktop;\n"
       "x-scheme-handler/tallowmere-dev=tallowmere.desktop;\n"},
      {"[Added Associations]\nx-scheme-handler/tallowmere=other.desktop;\n\n[Default Applications]\n"
       "text/html=firefox.desktop\nx-scheme-handler/tallowmere=old.desktop;\n",
       "[Added Associations]\nx-scheme-handler/tallowmere=other.desktop;\n\n[Default Applications]\n"
       "x-scheme-handler/tallowmere=tallowmere.desktop;\nx-scheme-handler/tallowmere-dev=tallowmere.desktop;\n"
       "text/html=firefox.desktop\n"},
      {"[Added Associations]\ntext/plain=gedit.desktop;\n",
       "[Added Associations]\ntext/plain=gedit.desktop;\n\n[Default Applications]\n"
       "x-scheme-handler/tallowmere=tallowmere.desktop;\nx-scheme-handler/tallowmere-dev=tallowmere.desktop;\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.existing);
    EXPECT_EQ(merge_mimeapps_list(c.existing, schemes, "tallowmere.desktop"), c.expected);
  }
}

TEST(MimeappsList, SchemesPointAtUsOnlyWhenOursComesFirstForEach) {
  const std::vector<std::string> schemes{"tallowmere", "tallowmere-dev"};
  struct Case {
    std::string_view text;
    bool ours;
  };
  // Each scheme needs its own line under Default Applications, and only the first entry in a line
  // counts: being listed second, covering one scheme of two, or standing in another section gives
  // false.
  const Case cases[] = {
      {"", false},
      {"[Default Applications]\nx-scheme-handler/tallowmere=tallowmere.desktop;\n"
       "x-scheme-handler/tallowmere-dev=tallowmere.desktop;\n",
       true},
      // As another tool writes it: elsewhere in the section, spaces, no ";".
      {"[Default Applications]\ntext/html=firefox.desktop\nx-scheme-handler/tallowmere-dev = tallowmere.desktop\n"
       "x-scheme-handler/tallowmere=tallowmere.desktop;other.desktop;\n",
       true},
      {"[Default Applications]\nx-scheme-handler/tallowmere=other.desktop;tallowmere.desktop;\n"
       "x-scheme-handler/tallowmere-dev=tallowmere.desktop;\n",
       false},
      {"[Default Applications]\nx-scheme-handler/tallowmere=tallowmere.desktop;\n", false},
      {"[Added Associations]\nx-scheme-handler/tallowmere=tallowmere.desktop;\n"
       "x-scheme-handler/tallowmere-dev=tallowmere.desktop;\n",
       false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(schemes_point_at(c.text, schemes, "tallowmere.desktop"), c.ours);
  }
}

TEST(UrlSchemeRegistration, AFileThatAlreadyPointsAtUsIsNotRewritten) {
  test::TempDir dir;
  UrlSchemeRegistration r;
  r.applications_dir = dir / "share/applications";
  r.mimeapps_list = dir / "config/mimeapps.list";
  r.executable = "/usr/bin/tallowmere";
  r.schemes = {"tallowmere"};
  ASSERT_TRUE(fs::ensure_dir(dir / "config"));
  // The line lacks the closing semicolon that the merge writes, so even a rewrite in place would
  // show as changed text.
  const std::string theirs = "[Default Applications]\ntext/html=firefox.desktop\nx-scheme-handler/tallowmere=tallowmere.desktop\n";
  ASSERT_TRUE(fs::atomic_write(r.mimeapps_list, theirs, 0644));
  struct stat before {};
  ASSERT_EQ(::stat(r.mimeapps_list.c_str(), &before), 0);
  ASSERT_TRUE(register_url_schemes(r));
  struct stat after {};
  ASSERT_EQ(::stat(r.mimeapps_list.c_str(), &after), 0);
  // A new file renamed over the old one has a different inode number, which reveals a replacement
  // even if the contents were identical.
  EXPECT_EQ(after.st_ino, before.st_ino) << "mimeapps.list was replaced";
  EXPECT_EQ(fs::read_file(r.mimeapps_list).value_or(""), theirs);
}

TEST(UrlSchemeRegistration, EntryAndIconMakeALauncherEntry) {
  test::TempDir dir;
  UrlSchemeRegistration r;
  r.applications_dir = dir / "share/applications";
  r.mimeapps_list = dir / "config/mimeapps.list";
  r.icons_dir = dir / "share/icons";
  // The PNG signature followed by filler, not a real picture: the icon is expected to be stored
  // byte for byte.
  r.icon_png = std::string("\x89PNG\r\n\x1a\n", 8) + "pixels";
  r.executable = "/usr/bin/tallowmere";
  r.schemes = {"tallowmere"};
  // None of the target directories exists yet, so registration has to create them.
  ASSERT_TRUE(register_url_schemes(r));
  auto entry = fs::read_file(r.applications_dir / "tallowmere.desktop");
  ASSERT_TRUE(entry);
  for (const char* line : {"Exec=/usr/bin/tallowmere %u\n", "Icon=ai.tallowmere.app\n", "Type=Application\n"}) {
    EXPECT_NE(entry->find(line), std::string::npos) << line << " in " << *entry;
  }
  // NoDisplay would hide the entry from application menus, where it has to appear as a launcher.
  EXPECT_EQ(entry->find("NoDisplay"), std::string::npos) << *entry;
  EXPECT_EQ(fs::read_file(r.icons_dir / "hicolor/32x32/apps/ai.tallowmere.app.png").value_or(""), r.icon_png);
}

// xdg-open without a desktop environment's helper (openbox, i3) reads the
// Exec line itself: its first word must be the program as it stands.
std::filesystem::path on_path(std::string_view name) {
  // Walks PATH in order and returns the first executable match, or an empty path if there is none.
  // An unset PATH is treated as empty.
  const char* path = std::getenv("PATH");
  std::string_view dirs = path ? path : "";
  while (!dirs.empty()) {
    const auto colon = dirs.find(':');
    const std::filesystem::path candidate = std::filesystem::path(dirs.substr(0, colon)) / name;
    if (::access(candidate.c_str(), X_OK) == 0) return candidate;
    // The last directory has no colon after it, so the whole rest is removed; adding one to npos
    // would wrap to zero and the loop would never end. For "/a:/b" the first pass drops three
    // characters and leaves "/b", the second drops both.
    dirs.remove_prefix(colon == std::string_view::npos ? dirs.size() : colon + 1);
  }
  return {};
}

TEST(UrlSchemeRegistration, XdgOpenWithoutADesktopHandsTheLinkToTheProgram) {
  const auto xdg_open = on_path("xdg-open");
  if (xdg_open.empty()) GTEST_SKIP() << "xdg-open is not installed";
  test::TempDir dir;
  const auto received = dir / "received.txt";
  const auto program = dir / "bin/tallowmere";
  ASSERT_TRUE(fs::ensure_dir(dir / "bin"));
  ASSERT_TRUE(fs::atomic_write(program, "#!/bin/sh\nprintf '%s\\n' \"$@\" > '" + received.string() + "'\n", 0755));

  UrlSchemeRegistration r;
  r.applications_dir = dir / "home/.local/share/applications";
  r.mimeapps_list = dir / "home/.config/mimeapps.list";
  r.executable = program;
  r.schemes = {"tallowmere", "tallowmere-dev"};
  ASSERT_TRUE(register_url_schemes(r));

  // The ampersand would end a command in an unquoted shell line, so the link arriving whole shows
  // it was passed as one argument.
  const std::string url = "tallowmere-dev://auth?code=c-1&state=s-2";
  // The home and XDG directories point into the temporary directory, which keeps the user's own
  // handlers out of the result. The desktop variables are emptied so that xdg-open takes its
  // generic route, and BROWSER is the command false, so falling back to a browser fails instead of
  // opening one.
  test::ChildProcess open({xdg_open.string(), url},
                          {{"HOME", (dir / "home").string()},
                           {"XDG_DATA_HOME", (dir / "home/.local/share").string()},
                           {"XDG_CONFIG_HOME", (dir / "home/.config").string()},
                           {"XDG_DATA_DIRS", (dir / "none").string()},
                           {"XDG_CONFIG_DIRS", (dir / "none").string()},
                           {"XDG_CURRENT_DESKTOP", ""},
                           {"DESKTOP_SESSION", ""},
                           {"KDE_FULL_SESSION", ""},
                           {"GNOME_DESKTOP_SESSION_ID", ""},
                           {"BROWSER", "false"},
                           {"DISPLAY", ":4242"}},
                          dir / "xdg-open.err");
  auto status = open.wait(std::chrono::seconds{30});
  ASSERT_TRUE(status.has_value());
  EXPECT_EQ(*status, 0) << fs::read_file(dir / "xdg-open.err").value_or("");
  // If the program never ran there is no file, and the placeholder makes that readable in the
  // failure message.
  EXPECT_EQ(fs::read_file(received).value_or("(nothing)"), url + "\n")
      << fs::read_file(dir / "xdg-open.err").value_or("");
}

TEST(UrlSchemeRegistration, WritesTheEntryAndTheDefaultsKeepingOtherSettings) {
  test::TempDir dir;
  UrlSchemeRegistration r;
  r.applications_dir = dir / "share/applications";
  r.mimeapps_list = dir / "config/mimeapps.list";
  r.executable = "/opt/Kelu App/tallowmere";
  r.schemes = {"tallowmere"};
  ASSERT_TRUE(fs::ensure_dir(dir / "config"));
  ASSERT_TRUE(fs::atomic_write(r.mimeapps_list, "[Default Applications]\ntext/html=firefox.desktop\n", 0644));

  // The second run starts from the files the first one left and must give the same result, with no
  // repeated lines.
  for (int run = 0; run < 2; ++run) {
    SCOPED_TRACE(run);
    ASSERT_TRUE(register_url_schemes(r));
    auto entry = fs::read_file(r.applications_dir / "tallowmere.desktop");
    ASSERT_TRUE(entry);
    // The %u stands outside the quotes because field codes are not to be used within a quoted
    // argument.
    EXPECT_NE(entry->find("Exec=\"/opt/Kelu App/tallowmere\" %u\n"), std::string::npos) << *entry;
    EXPECT_NE(entry->find("MimeType=x-scheme-handler/tallowmere;\n"), std::string::npos) << *entry;
    auto mimeapps = fs::read_file(r.mimeapps_list);
    ASSERT_TRUE(mimeapps);
    EXPECT_EQ(*mimeapps,
              "[Default Applications]\nx-scheme-handler/tallowmere=tallowmere.desktop;\ntext/html=firefox.desktop\n");
  }
  // No temporary file may stay beside the list once registration is done.
  EXPECT_FALSE(std::filesystem::exists(dir / "config/mimeapps.list.tmp"));
}

}  // namespace
}  // namespace tallowmere::platform
