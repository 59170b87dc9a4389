/*
 * Compares the web UI embedded in the program with the built files on disk, then checks lookup and
 * the related configuration helpers. The first test walks the build folder and fetches each file
 * by its URL-style path, so the web build must have run before it. The other tests use fixed
 * inputs, though the lookup cases expect certain embedded files to exist.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>

#include "lib/app_config.h"
#include "lib/assets.h"
#include "util/fs.h"

namespace tallowmere {
namespace {

// The UI as the build made it (web/tools/build.mjs writes it there).
TEST(Assets, EveryFileOfTheWebUiDecompressesToItsExactBytes) {
  const std::filesystem::path web = std::filesystem::path(TALLOWMERE_BINARY_DIR) / "web" / "dist";
  ASSERT_TRUE(std::filesystem::is_directory(web));
  std::size_t files = 0;
  for (const auto& entry : std::filesystem::recursive_directory_iterator(web)) {
    if (!entry.is_regular_file()) continue;
    // Gives the form the lookup expects, with forward slashes and a leading one, such as
    // /assets/app.js.
    auto rel = "/" + std::filesystem::relative(entry.path(), web).generic_string();
    // Because rel starts with a slash, this skips hidden files and the contents of hidden folders
    // at any depth.
    if (rel.find("/.") != std::string::npos) continue;
    SCOPED_TRACE(rel);
    ++files;
    auto original = fs::read_file(entry.path());
    ASSERT_TRUE(original);
    auto asset = assets::find_asset(rel);
    ASSERT_TRUE(asset);
    EXPECT_EQ(asset->bytes, *original);
  }
  // The loop proves that each file is embedded; equal counts prove that nothing extra is.
  EXPECT_EQ(files, assets::embedded_assets().size());
  EXPECT_TRUE(std::is_sorted(assets::embedded_assets().begin(), assets::embedded_assets().end(),
                             [](const auto& a, const auto& b) { return a.path < b.path; }));
}

TEST(Assets, LookupIsByExactPathWithItsMimeType) {
  struct Case {
    std::string_view path;
    std::optional<std::string_view> mime;
  };
  const Case cases[] = {
      {"/index.html", "text/html"},
      {"/assets/app.js", "text/javascript"},
      {"/assets/app.css", "text/css"},
      {"/assets/tray-icon.png", "image/png"},
      {"/INDEX.HTML", std::nullopt},
      {"index.html", std::nullopt},
      {"/assets/../index.html", std::nullopt},
      {"", std::nullopt},
  };
  // No case folding, added slash or resolving of dot segments takes place: each such variant finds
  // nothing.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path);
    auto asset = assets::find_asset(c.path);
    ASSERT_EQ(asset.has_value(), c.mime.has_value());
    if (asset) {
      EXPECT_EQ(asset->mime_type, *c.mime);
    }
  }
}

TEST(AppConfig, ContentSecurityPolicyKeepsTheWebUiOnItsOwnOrigin) {
  EXPECT_EQ(config::content_security_policy("", ""),
            "default-src 'self'; script-src 'self'; connect-src 'self'; worker-src 'self' blob:; "
            "img-src 'self' data: https:; style-src 'self' 'unsafe-inline'");
  // The first argument extends script-src and the second connect-src, both trimmed. Blank ones, as
  // above, add nothing.
  EXPECT_EQ(config::content_security_policy(" https://*.analytics.example ", "https://*.api.example"),
            "default-src 'self'; script-src 'self' https://*.analytics.example; connect-src 'self' "
            "https://*.api.example; worker-src 'self' blob:; img-src 'self' data: https:; "
            "style-src 'self' 'unsafe-inline'");
}

TEST(AppConfig, ABlankOrPlaceholderSettingIsNotConfigured) {
  // The mark counts anywhere in the value, so " xREPLACE_x " is refused too.
  for (std::string_view v : {"", "   ", "REPLACE_WITH_KEY", " xREPLACE_x "}) EXPECT_FALSE(config::is_configured_value(v)) << v;
  for (std::string_view v : {"RWQ=", " https://releases.example/latest.json "}) EXPECT_TRUE(config::is_configured_value(v)) << v;
}

}  // namespace
}  // namespace tallowmere
