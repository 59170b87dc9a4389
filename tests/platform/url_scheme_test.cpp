#include <gtest/gtest.h>

#include "platform/url_scheme.h"
#include "support/temp_dir.h"
#include "util/fs.h"

namespace tallowmere::platform {
namespace {

TEST(DesktopExec, TheProgramPathIsQuotedAndEscaped) {
  struct Case {
    std::string_view path;
    std::string_view expected;  // as it stands in the file
  };
  const Case cases[] = {
      {"/usr/bin/tallowmere", R"("/usr/bin/tallowmere")"},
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

TEST(UrlSchemeRegistration, WritesTheEntryAndTheDefaultsKeepingOtherSettings) {
  test::TempDir dir;
  UrlSchemeRegistration r;
  r.applications_dir = dir / "share/applications";
  r.mimeapps_list = dir / "config/mimeapps.list";
  r.executable = "/opt/Kelu App/tallowmere";
  r.schemes = {"tallowmere"};
  ASSERT_TRUE(fs::ensure_dir(dir / "config"));
  ASSERT_TRUE(fs::atomic_write(r.mimeapps_list, "[Default Applications]\ntext/html=firefox.desktop\n", 0644));

  for (int run = 0; run < 2; ++run) {
    SCOPED_TRACE(run);
    ASSERT_TRUE(register_url_schemes(r));
    auto entry = fs::read_file(r.applications_dir / "tallowmere.desktop");
    ASSERT_TRUE(entry);
    EXPECT_NE(entry->find("Exec=\"/opt/Kelu App/tallowmere\" %u\n"), std::string::npos) << *entry;
    EXPECT_NE(entry->find("MimeType=x-scheme-handler/tallowmere;\n"), std::string::npos) << *entry;
    auto mimeapps = fs::read_file(r.mimeapps_list);
    ASSERT_TRUE(mimeapps);
    EXPECT_EQ(*mimeapps,
              "[Default Applications]\nx-scheme-handler/tallowmere=tallowmere.desktop;\ntext/html=firefox.desktop\n");
  }
  EXPECT_FALSE(std::filesystem::exists(dir / "config/mimeapps.list.tmp"));
}

}  // namespace
}  // namespace tallowmere::platform
