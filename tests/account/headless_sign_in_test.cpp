// Sign-in end to end through the headless driver: login opens the simulated
// browser, the fake provider signs the user in, the callback arrives as a
// second launch's deep link, and the session is usable afterwards. No token
// may reach any file but the sealed store, nor the log.
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <fstream>

#include "support/fake_service.h"
#include "support/headless_session.h"
#include "support/routes_auth.h"
#include "support/temp_dir.h"
#include "util/fs.h"

namespace tallowmere::test {
namespace {

using json::OrderedJson;

std::string read_all(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

TEST(HeadlessSignIn, LoginThroughTheBrowserAndADeepLink) {
  FakeService svc;
  ASSERT_TRUE(svc.start({.tls = true}).has_value());
  // Tokens that always need renewing: every call also shows the refresh token.
  auto provider = OpenIdProvider::install(svc, {.client_id = "client-1", .expires_in = 30});
  svc.on("GET", "/instance/me", Reply::json(200, {{"status", "running"}, {"customerId", "c-1"},
                                                  {"connectionHost", "kelu-1.example.com"}}));

  TempDir dir;
  const std::string base = svc.base_url();
  OrderedJson endpoints = {{"auth_domain", svc.host_and_port()}, {"oauth_client_id", "client-1"},
                           {"oauth_redirect_uri", "tallowmere://auth"}, {"api_base", base},
                           {"billing_api_base", base}, {"chat_api_base", base}, {"contacts_api_base", base},
                           {"integrations_api_base", base}, {"web_base", base},
                           {"extra_ca_file", svc.ca_file().string()}};
  std::ofstream(dir / "endpoints.json") << json::dump(endpoints);

  HeadlessSession session({"--endpoints", (dir / "endpoints.json").string()}, {{"TALLOWMERE_LOG", "trace"}});
  EXPECT_EQ(session.call("is_signed_in")["ok"], OrderedJson::parse(R"({"signedIn":false,"user":null})"));

  session.call_async(1, "login", OrderedJson{{"native", true}});
  std::string url;
  while (url.empty()) {
    OrderedJson line = session.next();
    ASSERT_FALSE(line.is_null());
    if (line.value("sim", "") == "open") url = line["url"].get<std::string>();
  }
  auto callback = follow_sign_in(svc, url);
  ASSERT_TRUE(callback.has_value()) << callback.error();
  ASSERT_TRUE(callback->starts_with("tallowmere://auth?code=")) << *callback;
  session.send_json(OrderedJson{{"deeplink", {*callback}}});

  OrderedJson user = session.answer(1);
  const DevUser dev;
  ASSERT_TRUE(user.contains("ok")) << json::dump(user);
  EXPECT_EQ(json::dump(user["ok"]),
            R"({"sub":")" + dev.sub + R"(","email":")" + dev.email + R"(","firstName":"Dana"})");
  ASSERT_EQ(session.events("tallowmere://account-changed").size(), 1u);
  EXPECT_EQ(session.events("tallowmere://account-changed")[0], dev.sub);
  ASSERT_EQ(session.events("tallowmere://deep-link").size(), 1u);

  EXPECT_EQ(session.call("current_user")["ok"], user["ok"]);
  EXPECT_EQ(session.call("account_id")["ok"], dev.sub);
  OrderedJson instance = session.call("instance_current", OrderedJson{{"wake", true}});
  EXPECT_EQ(instance["ok"]["connectionHost"], "kelu-1.example.com") << json::dump(instance);
  EXPECT_EQ(session.finish(), 0);

  // The token values as the service saw them.
  std::vector<std::string> tokens;
  for (const auto& r : svc.requests()) {
    if (auto bearer = r.bearer()) tokens.push_back(*bearer);
    if (auto refresh = r.form_param("refresh_token")) tokens.push_back(*refresh);
  }
  for (const auto& r : svc.requests("POST", "/oauth2/token")) {
    if (r.form_param("grant_type") == "refresh_token") tokens.push_back(*r.form_param("refresh_token"));
  }
  ASSERT_GE(tokens.size(), 2u);
  ASSERT_FALSE(svc.requests("POST", "/oauth2/token").empty());

  const auto secrets = session.data_home() / "ai.tallowmere.app" / "secrets.bin";
  ASSERT_TRUE(std::filesystem::exists(secrets));
  struct stat st {};
  ASSERT_EQ(::stat(secrets.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600);

  // Every file the run left (data folder, captured standard error) and the
  // log itself.
  std::vector<std::pair<std::string, std::string>> texts = {{"stderr", session.stderr_text()}};
  for (const auto& entry : std::filesystem::recursive_directory_iterator(session.home().path())) {
    if (entry.is_regular_file()) texts.emplace_back(entry.path().string(), read_all(entry.path()));
  }
  for (const auto& [name, text] : texts) {
    for (const auto& token : tokens) {
      EXPECT_EQ(text.find(token), std::string::npos) << "a token in the clear in " << name;
    }
  }
}

}  // namespace
}  // namespace tallowmere::test
