// Sign-in on the desktop program, end to end: the sign-in button opens the
// browser (a stand-in xdg-open that records the URL), the fake provider
// signs the user in, the browser's return reaches the running program as a
// second launch through the URL scheme, and the pages show the account.
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <fstream>

#include "backend/config.h"
#include "support/app_harness.h"
#include "support/endpoints.h"
#include "support/fake_service.h"
#include "support/routes_auth.h"

namespace tallowmere::test {
namespace {

std::string read_all(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

json::Json invoke_from(AppHarness& app, const std::string& name, const json::Json& args) {
  return app.eval("main", "try { return {ok: await window.__TALLOWMERE__.invoke(" + json::dump(json::Json(name)) +
                              ", " + json::dump(args) + ")}; } catch (e) { return {err: e}; }");
}

json::Json account_text(AppHarness& app) {
  return app.eval("main", "const a = document.querySelector('[data-testid=account]'); return a && a.textContent;");
}

class ShellGtkSignIn : public ::testing::Test {
 protected:
  void SetUp() override {
    if (auto why = display_unavailable()) GTEST_SKIP() << "desktop tests skipped: " << *why;
    ASSERT_TRUE(svc.start({.tls = true}).has_value());
    // Tokens that always need renewing, so the refresh token travels too.
    provider = OpenIdProvider::install(svc, {.client_id = std::string(backend::k_dev_client_id), .expires_in = 30});
    svc.on("GET", "/instance/me", Reply::json(200, {{"status", "running"}, {"customerId", "c-1"},
                                                    {"connectionHost", "kelu-1.example.com"}}));
    const auto endpoints = app.dir().path() / "endpoints.json";
    ASSERT_TRUE(write_endpoints_file(endpoints_for(svc), endpoints).has_value());

    app.record_browser();
    app.add_environment("TALLOWMERE_TEST_ENDPOINTS=" + endpoints.string());
    app.add_environment("TALLOWMERE_LOG=trace");
  }

  // The sign-in button, the browser, the provider and the second launch.
  void sign_in_through_the_browser() {
    app.eval("main", "document.querySelector('[data-testid=sign-in]').click(); return null;");
    ASSERT_TRUE(app.wait_until([&] { return !app.first_opened_url().empty(); })) << app.output();
    const std::string url = app.first_opened_url();
    // The UI asks for the service's hosted sign-in page.
    ASSERT_TRUE(url.starts_with(svc.base_url() + "/launch?")) << url;
    auto callback = follow_sign_in(svc, url);
    ASSERT_TRUE(callback.has_value()) << callback.error();
    ASSERT_TRUE(callback->starts_with("tallowmere-dev://auth?code=")) << *callback;
    ASSERT_EQ(app.launch_again({*callback}), 0);
  }

  FakeService svc;
  std::shared_ptr<OpenIdProvider> provider;
  AppHarness app;
};

TEST_F(ShellGtkSignIn, TheSignInButtonSignsTheUserInThroughTheBrowser) {
  app.start();
  ASSERT_EQ(account_text(app), "Not signed in");
  ASSERT_NO_FATAL_FAILURE(sign_in_through_the_browser());

  const DevUser dev;
  EXPECT_TRUE(app.wait_until([&] { return account_text(app) == dev.email; })) << account_text(app).dump();
  EXPECT_EQ(invoke_from(app, "is_signed_in", json::Json::object()),
            (json::Json{{"ok", {{"signedIn", true}, {"user", {{"sub", dev.sub}, {"email", dev.email},
                                                              {"firstName", dev.given_name}}}}}}));
  for (const char* page : {"main", "hud", "tray"}) {
    SCOPED_TRACE(page);
    EXPECT_TRUE(app.wait_until([&] {
      for (const auto& e : app.events(page)) {
        if (e.value("event", "") == "tallowmere://account-changed" && e["payload"] == dev.sub) return true;
      }
      return false;
    })) << app.events(page).dump();
  }
  // The session works against the services: the instance with its host.
  auto instance = invoke_from(app, "instance_current", {{"wake", false}});
  EXPECT_EQ(instance["ok"]["connectionHost"], "kelu-1.example.com") << instance.dump();
  EXPECT_EQ(provider->outstanding_codes(), 0u);
}

TEST_F(ShellGtkSignIn, TokensStayInTheTestRunsSealedStoreAndOutOfTheLog) {
  app.start();
  ASSERT_NO_FATAL_FAILURE(sign_in_through_the_browser());
  ASSERT_TRUE(app.wait_until([&] { return account_text(app) == DevUser().email; })) << app.output();
  ASSERT_TRUE(invoke_from(app, "instance_current", {{"wake", false}}).contains("ok"));

  // The token values as the service saw them (bearers and refresh grants).
  std::vector<std::string> tokens;
  for (const auto& r : svc.requests()) {
    if (auto bearer = r.bearer()) tokens.push_back(*bearer);
    if (auto refresh = r.form_param("refresh_token")) tokens.push_back(*refresh);
  }
  ASSERT_GE(tokens.size(), 2u);

  // The test run's store is sealed, private to the user, and the one file
  // the session went to; the data folder's secrets.bin is never touched.
  std::filesystem::path store;
  for (const auto& entry : std::filesystem::recursive_directory_iterator(app.dir().path() / "runtime")) {
    if (entry.path().filename() == "test-run-secrets.bin") store = entry.path();
  }
  ASSERT_FALSE(store.empty());
  struct stat st {};
  ASSERT_EQ(::stat(store.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600);
  EXPECT_FALSE(std::filesystem::exists(app.dir().path() / "data" / "ai.tallowmere.app" / "secrets.bin"));

  std::vector<std::pair<std::string, std::string>> texts = {{"output", app.output()}};
  for (const auto& entry : std::filesystem::recursive_directory_iterator(app.dir().path())) {
    if (entry.is_regular_file()) texts.emplace_back(entry.path().string(), read_all(entry.path()));
  }
  for (const auto& [name, text] : texts) {
    for (const auto& token : tokens) {
      EXPECT_EQ(text.find(token), std::string::npos) << "a token in the clear in " << name;
    }
  }
}

TEST_F(ShellGtkSignIn, AnUnusableEndpointsFileEndsStartUpInsteadOfFallingBack) {
  // A test run must never reach the build's services by mistake.
  app.add_environment("TALLOWMERE_TEST_ENDPOINTS=" + (app.dir().path() / "missing.json").string());
  const auto output = app.dir().path() / "refused.log";
  Spawned refused({std::getenv("TALLOWMERE_BIN")}, app.environment(), output);
  EXPECT_EQ(refused.wait(20s), 2);
  EXPECT_NE(read_all(output).find("TALLOWMERE_TEST_ENDPOINTS"), std::string::npos) << read_all(output);
  EXPECT_TRUE(svc.requests().empty());
}

}  // namespace
}  // namespace tallowmere::test
