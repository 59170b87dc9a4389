/*
 * Tests how backend addresses are chosen, from a table of production values with development
 * fallbacks or from a JSON endpoints file. The resolver takes a lookup function, so the tests pass
 * fake_lookup and fill the static table behind it before resolving. Values are trimmed, blank ones
 * fall back, and the OAuth redirect is derived from the resulting auth domain. The file tests go
 * through parse_endpoints and load_endpoints_file and check both the values and the error texts.
 */
#include <gtest/gtest.h>

#include <map>
#include <string>

#include "backend/config.h"
#include "support/temp_dir.h"
#include "util/fs.h"

namespace tallowmere::backend {
namespace {

// The production table a test build pretends to have been given.
std::map<std::string, std::string, std::less<>>& fake_table() {
  // One table serves the whole process and keeps its entries between tests, so a test has to set
  // or clear it before resolving. The transparent comparator lets a string_view be looked up
  // without building a string.
  static std::map<std::string, std::string, std::less<>> table;
  return table;
}
std::optional<std::string> fake_lookup(std::string_view key) {
  auto it = fake_table().find(key);
  // An empty entry is reported as absent, just like a key that isn't in the table.
  if (it == fake_table().end() || it->second.empty()) return std::nullopt;
  return it->second;
}

TEST(EndpointConfig, ProductionValuesAreTrimmedAndBlankOnesFallBack) {
  fake_table() = {
      {"VITE_COGNITO_DOMAIN", " \t auth-prod.example.com\u00A0\n"},
      {"VITE_COGNITO_CLIENT_ID", "\u3000 \u2003"},  // only white space: development value
      {"VITE_API_BASE_URL", "https://api.example.com"},
      {"VITE_CHAT_API_BASE_URL", "  https://REPLACE_ME.example.com  "},
      {"VITE_WEB_BASE_URL", ""},
  };
  // Trimming covers Unicode spaces too: the no-break space after the domain goes, and a client id
  // made of wide spaces counts as blank.
  const BackendConfig c = resolve_backend_config_with(&fake_lookup);
  EXPECT_EQ(c.auth_domain, "auth-prod.example.com");
  // Nothing in the table names the redirect; it follows from "-prod" in the trimmed domain.
  EXPECT_EQ(c.oauth_redirect_uri, "tallowmere://auth");
  EXPECT_EQ(c.oauth_client_id, k_dev_client_id);
  EXPECT_EQ(c.api_base, "https://api.example.com");
  // The table has no billing entry, so this address falls back on its own while api_base keeps its
  // production value.
  EXPECT_EQ(c.billing_api_base, dev_service_base());
  // A placeholder is passed on untouched; it is refused only when used.
  EXPECT_EQ(c.chat_api_base, "https://REPLACE_ME.example.com");
  EXPECT_EQ(c.web_base, dev_service_base());
}

TEST(EndpointConfig, DevelopmentFallbacksPointAtTheLocalServiceWithTheDevRedirect) {
  // Drops entries another test may have left, so that every setting takes its fallback.
  fake_table().clear();
  const BackendConfig c = resolve_backend_config_with(&fake_lookup);
  EXPECT_EQ(c.auth_domain, dev_auth_domain());
  EXPECT_EQ(c.oauth_redirect_uri, "tallowmere-dev://auth");
  EXPECT_EQ(c.oauth_client_id.size(), 26u);
  for (char ch : c.oauth_client_id) EXPECT_TRUE((ch >= 'a' && ch <= 'z') || (ch >= '0' && ch <= '9')) << ch;
  EXPECT_TRUE(c.api_base.starts_with("https://127.0.0.1:"));
}

TEST(EndpointConfig, RedirectFollowsTheProdMarkerCaseSensitively) {
  // The marker may stand at the very end of the domain, as in x.example-prod, but -PROD in
  // capitals doesn't count.
  struct Case { const char* domain; const char* redirect; };
  for (const Case& c : {Case{"auth-prod.example.com", "tallowmere://auth"},
                        Case{"x.example-prod", "tallowmere://auth"},
                        Case{"auth-PROD.example.com", "tallowmere-dev://auth"},
                        Case{"auth-staging.example.com", "tallowmere-dev://auth"}}) {
    EXPECT_EQ(redirect_uri_for_domain(c.domain), c.redirect) << c.domain;
  }
}

TEST(EndpointConfig, UnknownKeysHaveNoProductionValue) {
  EXPECT_FALSE(prod_env_table("VITE_SOMETHING_ELSE").has_value());
  EXPECT_FALSE(prod_env_table("vite_api_base_url").has_value());
  // The fallback comes back with its spaces, unlike production values, which are trimmed when the
  // configuration is resolved.
  EXPECT_EQ(backend_env_value("NOT_A_KEY", " kept as is "), " kept as is ");
}

TEST(EndpointsFile, ReadsTheNineStringsAndTheExtraCa) {
  test::TempDir dir;
  const auto path = dir / "endpoints.json";
  // The file also holds an unknown key with a number as its value, which must be ignored and not
  // make loading fail.
  ASSERT_TRUE(fs::atomic_write(path, R"({"auth_domain":"127.0.0.1:9","oauth_client_id":"c","oauth_redirect_uri":"tallowmere-dev://auth",
    "api_base":"https://a","billing_api_base":"https://b","chat_api_base":"https://c","contacts_api_base":"https://d",
    "integrations_api_base":"https://e","web_base":"https://f","extra_ca_file":"/tmp/ca.pem","unknown":1})"));
  auto file = load_endpoints_file(path);
  ASSERT_TRUE(file.has_value()) << file.error();
  // The fields are filled by position, so this order must match the struct. The service addresses
  // all differ, so two swapped keys would show.
  EXPECT_EQ(file->config, (BackendConfig{"127.0.0.1:9", "c", "tallowmere-dev://auth", "https://a", "https://b",
                                         "https://c", "https://d", "https://e", "https://f"}));
  // The path is kept beside the configuration; the test creates no such file, as only the path is
  // handed back.
  EXPECT_EQ(file->extra_ca_file, std::filesystem::path("/tmp/ca.pem"));
}

TEST(EndpointsFile, RejectsMissingKeysWrongTypesAndMissingFiles) {
  // The object has the first field and nothing else, so the message names the second as the first
  // one missing.
  EXPECT_EQ(parse_endpoints(R"({"auth_domain":"x"})").error(), "endpoints: missing field `oauth_client_id`");
  // Valid JSON of the wrong shape is refused too; only the prefix is checked, not the wording that
  // follows it.
  EXPECT_NE(parse_endpoints("[]").error().find("endpoints: "), std::string::npos);
  test::TempDir dir;
  auto missing = load_endpoints_file(dir / "none.json");
  ASSERT_FALSE(missing.has_value());
  // A failure to read the file starts with "read " and can so be told from a fault in its
  // contents.
  EXPECT_TRUE(missing.error().starts_with("read ")) << missing.error();
}

}  // namespace
}  // namespace tallowmere::backend
