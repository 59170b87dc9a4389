/*
 * Checks how the program finds out which application opens its links on a Linux desktop, and
 * whether that application is itself. The first test grows a tree of mimeapps lists and desktop
 * entries step by step, each step adding a file that outranks the earlier ones. The second
 * compares Exec command lines with program paths.
 */
#include <gtest/gtest.h>

#include <fstream>

#include "backend/sign_in.h"
#include "platform/scheme_handler.h"
#include "support/temp_dir.h"

namespace tallowmere::test {
namespace {

// Creates the missing parent folders first, because opening the stream would not.
void write(const std::filesystem::path& path, std::string_view text) {
  std::filesystem::create_directories(path.parent_path());
  std::ofstream(path) << text;
}

TEST(SchemeHandler, DefaultHandlerComesFromTheFirstMimeappsListThatNamesOne) {
  TempDir dir;
  platform::XdgDirs dirs{dir / "config", {dir / "etc"}, dir / "data", {dir / "usr"}, {"gnome"}};
  EXPECT_FALSE(platform::default_scheme_handler("tallowmere", dirs).has_value());

  write(dir / "usr/applications/mimeapps.list", "[Default Applications]\nx-scheme-handler/tallowmere=sys.desktop\n");
  write(dir / "usr/applications/sys.desktop", "[Desktop Entry]\nExec=/usr/bin/tallowmere %u\n");
  EXPECT_EQ(platform::default_scheme_handler("tallowmere", dirs), "/usr/bin/tallowmere %u");

  // This list outranks the one under usr. Added associations do not count, the scheme must match
  // as a whole, blanks around "=" are allowed, and the first of several entries wins:
  // other.desktop.
  write(dir / "config/mimeapps.list",
        "[Added Associations]\nx-scheme-handler/tallowmere=wrong.desktop\n"
        "[Default Applications]\nx-scheme-handler/tallowmere-dev=dev.desktop\n"
        "x-scheme-handler/tallowmere = other.desktop;sys.desktop;\n");
  write(dir / "data/applications/other.desktop",
        "[Desktop Entry]\nName=Other\n[Desktop Action x]\nExec=nope\n");
  // The entry exists but has no Exec in its main group: nothing to compare.
  EXPECT_EQ(platform::default_scheme_handler_id("tallowmere", dirs), "other.desktop");
  // The search stops at the chosen entry; it does not fall back to sys.desktop, although that one
  // has a command.
  EXPECT_FALSE(platform::default_scheme_handler("tallowmere", dirs).has_value());

  // The list named after the desktop goes before the plain one in the same folder.
  write(dir / "config/gnome-mimeapps.list", "[Default Applications]\nx-scheme-handler/tallowmere=gn.desktop\n");
  write(dir / "data/applications/gn.desktop", "[Desktop Entry]\nExec=\"/opt/My App/tallowmere\" %u\n");
  EXPECT_EQ(platform::default_scheme_handler("tallowmere", dirs), "\"/opt/My App/tallowmere\" %u");
  EXPECT_EQ(platform::default_scheme_handler("tallowmere-dev", dirs), std::nullopt);  // dev.desktop is missing
}

TEST(SchemeHandler, OursWhenTheProgramOrItsFileNameMatches) {
  struct Case { std::string command, exe; bool ours; };
  // Paths compare without regard to case, after leading blanks and quotes are removed. A matching
  // word among the arguments does not count.
  const Case cases[] = {
      {"/opt/t/tallowmere %u", "/opt/t/tallowmere", true},
      {"  \"/opt/My App/Tallowmere\" %u", "/opt/my app/tallowmere", true},
      {"\"/opt/My App/tallowmere", "/opt/My App/tallowmere", true},  // no closing quote: the rest
      {"/usr/bin/tallowmere %u", "/home/u/build/tallowmere", true},  // same file name
      {"/usr/bin/other-app %u", "/opt/t/tallowmere", false},
      {"\"/opt/My App/other\" tallowmere", "/opt/t/tallowmere", false},
      {"/", "/", true},
      {"/a/", "/b/", false},  // empty file names never match
  };
  for (const auto& c : cases) EXPECT_EQ(backend::scheme_handler_is_ours(c.command, c.exe), c.ours) << c.command;
}

}  // namespace
}  // namespace tallowmere::test
