// Integration accounts and external tasks against the fake integrations
// API: the provider rules, the requests each call sends, the replies handed
// to the UI, and the token caches emptied on disconnect and primary changes.
#include <gtest/gtest.h>

#include <memory>

#include "backend/provider_token.h"
#include "integrations/accounts.h"
#include "platform/secret.h"
#include "support/fake_service.h"
#include "support/routes_google.h"
#include "support/routes_integrations.h"
#include "util/clock.h"

namespace tallowmere::integrations {
namespace {

using nlohmann::json;
using test::Reply;

// Puts the integration calls through a fake HTTP service and checks both ends of an exchange: the
// value or error the caller gets, and the request the service recorded. The fixture signs its
// client in through a simulated secret store and gives it a virtual clock, so token expiry and
// retry waits don't depend on real time. A queued reply answers one request ahead of the fake's
// own routes, and the next request goes to the fake again. Provider tokens sit in a cache reached
// through the client, so the cache tests first fetch a token and then watch the cache's size.
class Accounts : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(svc.start().has_value());
    test::FakeIntegrations::install(fake, svc);
    test::FakeGoogle::install(google, svc, svc);
    http = backend::HttpClient::create(backend::backend_http_settings()).value();
    // The space, slash and plus show in the authorize tests whether the id token is
    // percent-encoded when it goes into a query.
    ASSERT_TRUE(store->set("id_token", "id 1/+"));
    ASSERT_TRUE(store->set("access_token", "acc-1"));
    // The expiry is counted from the virtual clock that the client is given too, so it lies an
    // hour ahead whatever the real time is.
    ASSERT_TRUE(store->set("expires_at", std::to_string(clock->unix_seconds() + 3600)));
    client = make_client(svc.base_url());
    // The tests that expect exactly one cached Google token after a fetch need to start from none.
    backend::clear_provider_tokens(*client, IntegrationProvider::google);
  }
  // Clients made here differ only in their base URL. They share the HTTP client, the secret store
  // and the clock, so a test can try another base while staying signed in. SetUp must have created
  // http before the first call.
  std::shared_ptr<BackendClient> make_client(std::string base) {
    backend::BackendConfig config;
    config.integrations_api_base = std::move(base);
    config.auth_domain = svc.host_and_port();
    return BackendClient::create({.config = config, .http = http, .store = store, .clock = clock});
  }

  // Members are destroyed in reverse order, so the fixture lets go of its client before the
  // service that the client talks to.
  test::FakeService svc;
  std::shared_ptr<test::FakeIntegrations> fake = std::make_shared<test::FakeIntegrations>();
  std::shared_ptr<test::FakeGoogle> google = std::make_shared<test::FakeGoogle>();
  std::shared_ptr<backend::HttpClient> http;
  std::shared_ptr<platform::sim::SimSecretBackend> store = std::make_shared<platform::sim::SimSecretBackend>();
  std::shared_ptr<VirtualClock> clock = std::make_shared<VirtualClock>();
  std::shared_ptr<BackendClient> client;
};

// Two separate gates: check_provider_segment trims a name and returns the text for a URL path,
// while parse_integration_provider maps an exact lower-case name to an enum value.
TEST(ProviderRules, PathSegmentAndTaskProvider) {
  const struct {
    std::string name;
    std::optional<std::string> segment;
  } cases[] = {
      {" google ", "google"}, {"my_provider-2", "my_provider-2"}, {"2fa", std::nullopt}, {"a.b", std::nullopt},
      {"Google", std::nullopt}, {std::string(40, 'a'), std::string(40, 'a')}, {std::string(41, 'a'), std::nullopt},
      {"", std::nullopt},
  };
  // 40 characters pass and 41 don't. A leading digit, a dot, a capital letter and an empty name
  // are refused as well.
  for (const auto& tc : cases) EXPECT_EQ(check_provider_segment(tc.name), tc.segment) << tc.name;
  EXPECT_EQ(backend::parse_integration_provider("Google"), std::nullopt);
  EXPECT_EQ(backend::parse_integration_provider("linear"), IntegrationProvider::linear);
  EXPECT_EQ(unknown_provider_text("Google"), "unknown provider: Google");
}

TEST_F(Accounts, StatusViewPerProvider) {
  const struct {
    IntegrationProvider provider;
    json status;
    std::string view;
  } cases[] = {
      {IntegrationProvider::google, {{"connected", true}, {"meta", {{"email", ""}}}},
       R"({"provider":"google","connected":true,"displayLabel":null})"},
      {IntegrationProvider::slack, {{"connected", true}, {"meta", {{"team_name", "Acme"}, {"email", "x"}}}},
       R"({"provider":"slack","connected":true,"displayLabel":"Acme"})"},
      {IntegrationProvider::microsoft, {{"connected", "yes"}, {"meta", {{"email", " a@b "}}}},
       R"({"provider":"microsoft","connected":false,"displayLabel":" a@b "})"},
      {IntegrationProvider::linear, json::array({1}), R"({"provider":"linear","connected":false,"displayLabel":null})"},
  };
  // Only a JSON true counts as connected, so the string "yes" gives false. The label depends on
  // the provider: Slack shows team_name even when an email is there, Microsoft shows the email
  // with its blanks kept, and an empty email becomes null. A status that isn't an object gives a
  // disconnected view.
  for (const auto& tc : cases) EXPECT_EQ(tallowmere::json::dump(integration_status_view(tc.provider, tc.status)), tc.view);

  fake->add_account("google", {"g1", "ann@example.com", true});
  auto status = fetch_integration_status(*client, " google ");
  ASSERT_TRUE(status.has_value());
  EXPECT_EQ((*status)["meta"]["email"], "ann@example.com");
  EXPECT_EQ(svc.requests()[0].target, "/integrations/google/status");
  EXPECT_EQ(svc.requests()[0].bearer(), "acc-1");

  svc.enqueue("GET", "/integrations/{provider}/status", Reply::text(200, "not json"));
  auto bad = fetch_integration_status(*client, "google");
  ASSERT_FALSE(bad.has_value());
  EXPECT_EQ(bad.error().kind, BackendError::Kind::Decode);
  // A name refused before sending has the same "decode" prefix as a reply that can't be read, so
  // the prefix alone doesn't tell the two apart.
  auto refused = fetch_integration_status(*client, "a.b");
  EXPECT_EQ(backend::backend_error_to_string(refused.error()), "decode: unknown provider: a.b");
}

TEST_F(Accounts, DisconnectEmptiesTheCacheFirstAndEncodesTheAccount) {
  // Without a cached token to begin with, the size of 0 checked after the disconnect would prove
  // nothing.
  ASSERT_TRUE(backend::provider_token(*client));
  ASSERT_EQ(backend::provider_token_cache(*client, IntegrationProvider::google)->size(), 1u);
  // Refused by the service: the cache is emptied all the same.
  svc.enqueue("DELETE", "/integrations/{provider}/disconnect", Reply::text(401, "expired"));
  auto refused = disconnect_integration(*client, "google", " a b/c ");
  ASSERT_FALSE(refused);
  EXPECT_EQ(backend::backend_error_to_string(refused.error()), "http 401: expired");
  EXPECT_EQ(backend::provider_token_cache(*client, IntegrationProvider::google)->size(), 0u);
  auto sent = svc.requests("DELETE", "/integrations/google/disconnect");
  ASSERT_EQ(sent.size(), 1u);  // a 401 is not retried
  // The outer blanks are trimmed and the rest is encoded: the inner space becomes %20 and the
  // slash %2F, so the account stays a single query value.
  EXPECT_EQ(sent[0].target, "/integrations/google/disconnect?account=a%20b%2Fc");

  // 503 twice, then 204: two waits, success. Blank account: no query.
  svc.clear();
  svc.enqueue("DELETE", "/integrations/{provider}/disconnect", Reply::empty(503));
  svc.enqueue("DELETE", "/integrations/{provider}/disconnect", Reply::empty(503));
  // The waits are compared as a difference, so sleeps recorded earlier in the test don't count.
  // Three requests have two gaps between them.
  const auto waits = clock->sleeps().size();
  ASSERT_TRUE(disconnect_integration(*client, "slack", "   "));
  EXPECT_EQ(svc.requests().size(), 3u);
  EXPECT_EQ(svc.requests().back().target, "/integrations/slack/disconnect");
  EXPECT_EQ(clock->sleeps().size(), waits + 2);

  // This base isn't empty, yet it is reported as NotConfigured, so the check is more than a test
  // for an empty string.
  EXPECT_EQ(disconnect_integration(*make_client(" REPLACE_ME "), "google", std::nullopt).error().kind,
            BackendError::Kind::NotConfigured);
}

TEST_F(Accounts, SetPrimaryIsSentOnceAndEmptiesTheCacheOnlyOnSuccess) {
  fake->add_account("google", {"g1", "a", true});
  fake->add_account("google", {"g2", "b", false});
  ASSERT_TRUE(backend::provider_token(*client));
  // The fake knows g1 and g2 only. Its 404 comes back with the reply body in the error text, and
  // the cached token stays because the primary account hasn't changed.
  auto unknown = set_primary_integration(*client, "google", "g9");
  ASSERT_FALSE(unknown);
  EXPECT_EQ(backend::backend_error_to_string(unknown.error()), R"(http 404: {"error":"unknown_account"})");
  EXPECT_EQ(backend::provider_token_cache(*client, IntegrationProvider::google)->size(), 1u);

  svc.clear();
  svc.enqueue("POST", "/integrations/{provider}/primary", Reply::empty(503));
  EXPECT_FALSE(set_primary_integration(*client, "google", "g2"));
  EXPECT_EQ(svc.request_count(), 1u);  // never retried

  // The queued 503 is used up, so this call reaches the fake. The key is trimmed before it goes
  // into the body.
  ASSERT_TRUE(set_primary_integration(*client, "google", " g2 "));
  EXPECT_EQ(svc.requests().back().body, R"({"account_key":"g2"})");
  EXPECT_TRUE(fake->accounts("google")[1].primary);
  EXPECT_EQ(backend::provider_token_cache(*client, IntegrationProvider::google)->size(), 0u);

  svc.clear();
  // A blank key is refused before anything is sent, unlike the blank account of a disconnect,
  // which is simply left out.
  auto blank = set_primary_integration(*client, "google", "  ");
  EXPECT_EQ(backend::backend_error_to_string(blank.error()), "decode: missing account_key");
  EXPECT_EQ(svc.request_count(), 0u);
}

TEST_F(Accounts, AuthorizeUrlIsBuiltWithoutARequest) {
  const std::string base = svc.base_url();
  // Slashes at the end of the base are dropped, so "//" doesn't lead to a doubled slash before the
  // path.
  auto plain = build_authorize_url(*make_client(base + "//"), "slack", std::nullopt, false);
  EXPECT_EQ(plain, base + "/integrations/slack/authorize?id_token=id%201%2F%2B");
  // The optional parts follow the token in a fixed order: the encoded connect_id, then
  // add_account=1.
  auto full = build_authorize_url(*client, " google ", "x y", true);
  EXPECT_EQ(full, base + "/integrations/google/authorize?id_token=id%201%2F%2B&connect_id=x%20y&add_account=1");
  auto blank_id = build_authorize_url(*client, "google", "  ", false);
  EXPECT_EQ(blank_id, base + "/integrations/google/authorize?id_token=id%201%2F%2B");
  EXPECT_EQ(svc.request_count(), 0u);
  // The access token is still in the store, so this shows that the URL needs the id token itself.
  ASSERT_TRUE(store->remove("id_token"));
  EXPECT_EQ(build_authorize_url(*client, "google", std::nullopt, false).error().kind, BackendError::Kind::NotSignedIn);
}

TEST_F(Accounts, AuthorizePageIsRefusedWhereTheTokenWouldTravelInTheClear) {
  const struct {
    std::string base;
    bool built;
  } cases[] = {
      {"https://integrations.example", true},
      {"http://127.0.0.1:8080", true},
      {"http://localhost:8080/", true},
      {"http://integrations.example", false},
      {"HTTP://integrations.example:443", false},
      {"ftp://integrations.example", false},
      {"integrations.example", false},
  };
  for (const auto& c : cases) {
    auto url = build_authorize_url(*make_client(c.base), "google", std::nullopt, false);
    EXPECT_EQ(url.has_value(), c.built) << c.base;
    if (!url) {
      EXPECT_EQ(backend::backend_error_to_string(url.error()), "backend not configured") << c.base;
    }
  }
  EXPECT_EQ(svc.request_count(), 0u);
}

TEST_F(Accounts, ExternalTasksRelayTheServicesAnswer) {
  fake->add_task("linear", {{"id", "ENG-1"}, {"title", "T"}});
  // The two ids differ only by a leading blank, so a trimmed id would complete the wrong task.
  fake->add_task("linear", {{"id", " ENG-1"}, {"title", "sent with its blanks"}});
  auto listed = external_tasks_assigned(*client, "linear");
  ASSERT_TRUE(listed.has_value());
  EXPECT_EQ(listed->status, 200);
  EXPECT_EQ(listed->body["tasks"][0]["id"], "ENG-1");

  const struct {
    std::string what;
    std::optional<Reply> reply;
    int status;
    json body;
  } cases[] = {
      {"done", std::nullopt, 200, {{"ok", true}}},
      {"204", Reply::empty(204), 204, nullptr},
      {"500 with JSON", Reply::json(500, {{"error", "x"}}), 500, {{"error", "x"}}},
      {"plain text", Reply::text(200, "ok"), 200, nullptr},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.what);
    svc.clear();
    // The "done" case queues nothing and is answered by the fake's own route.
    if (tc.reply) svc.enqueue("POST", "/integrations/{provider}/complete-task", *tc.reply);
    auto done = external_task_complete(*client, "linear", " ENG-1", "   ");
    // An HTTP failure is still a value here: the 500 arrives as a status with its body. The error
    // side is for calls that were refused before sending. A body that is empty or isn't JSON
    // becomes null.
    ASSERT_TRUE(done.has_value()) << done.error();
    EXPECT_EQ(done->status, tc.status);
    EXPECT_EQ(done->body, tc.body);
    // The id keeps its blank, while the account made only of blanks is left out of the body.
    EXPECT_EQ(svc.requests()[0].body, R"({"id":" ENG-1"})");
  }
  svc.clear();
  // Task providers follow a rule of their own: a leading digit is accepted here but refused by
  // check_provider_segment. The reverse holds for the underscore in "my_tool" and for a name of 33
  // letters.
  fake->add_task("2do", {{"id", "1"}});
  ASSERT_TRUE(external_task_complete(*client, "2do", "1", " ws "));
  EXPECT_EQ(svc.requests()[0].body, R"({"account":"ws","id":"1"})");

  EXPECT_EQ(external_tasks_assigned(*client, "my_tool").error(), "InvalidProvider");
  EXPECT_EQ(external_tasks_assigned(*client, "Linear").error(), "InvalidProvider");
  EXPECT_EQ(external_tasks_assigned(*client, std::string(33, 'a')).error(), "InvalidProvider");
  EXPECT_EQ(external_tasks_assigned(*make_client(""), "linear").error(), "NotConfigured");
  ASSERT_TRUE(store->remove("access_token"));
  EXPECT_EQ(external_tasks_assigned(*client, "linear").error(), "NotSignedIn");
}

}  // namespace
}  // namespace tallowmere::integrations
