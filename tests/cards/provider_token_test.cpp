// Provider tokens: one request for many callers, the cached lifetime, the
// error values, the caches' clearing, and the Gmail signature.
#include <gtest/gtest.h>

#include <thread>

#include "backend/auth.h"
#include "google_fixture.h"

namespace tallowmere::backend {
namespace {

using nlohmann::json;
using test::Reply;

// Calls the token functions directly, without cards. The proxy and Google are separate services
// here, svc and google, so token_requests() counts proxy traffic while signature requests are
// looked up in the other log. The clock is under the test's control, which makes cache expiry
// exact.
class ProviderTokens : public test::GoogleCardsFixture {};

// Twenty threads ask one client for the same token while the reply is held back. A caller that
// joins the pending request and one that comes later and finds the cached token must get the same
// value.
TEST_F(ProviderTokens, ManyCallersAtOnceSendOneRequest) {
  // The token reply is held until every caller is waiting for it.
  svc.enqueue("POST", "/integrations/google/token",
              Reply::stream({test::Chunk{R"({"access_token":"shared","expires_in":3600})", {}, "go"}},
                            "application/json"));
  // Sized before the threads start and not resized afterwards, so each thread writes its own
  // element without a lock.
  std::vector<std::string> got(20);
  std::vector<std::thread> callers;
  for (std::size_t i = 0; i < got.size(); ++i) {
    // The index is captured by value because the loop changes it while threads are running.
    // "failed" replaces an error, so a failing caller shows up in the comparison below.
    callers.emplace_back([&, i] { got[i] = provider_token(*shared).value_or("failed"); });
  }
  ASSERT_TRUE(svc.wait_for_requests("POST", "/integrations/google/token", 1));
  svc.signal("go");
  // The results may be read only after the joins, since the threads write to them until then.
  for (auto& t : callers) t.join();
  for (const auto& token : got) EXPECT_EQ(token, "shared");
  EXPECT_EQ(token_requests(), 1u);
}

// The lifetime kept is expires_in minus 60 seconds, capped at 3000, and 3000 is also used when
// nothing positive is left. So 1000 gives 940 and 100000 gives 3000, while 60 leaves 0 and
// therefore gives 3000 too.
TEST_F(ProviderTokens, CachedLifetimeFollowsTheServiceWithAMinuteToSpare) {
  const struct {
    std::int64_t expires_in;
    std::int64_t kept;
  } cases[] = {{61, 1}, {60, 3000}, {30, 3000}, {1000, 940}, {3060, 3000}, {100000, 3000}};
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.expires_in);
    auto client = google_client();
    // Makes sure that the first call of the case has to ask the service and so receives the
    // scripted lifetime.
    clear_provider_tokens(*client, IntegrationProvider::google);
    svc.clear();
    svc.enqueue("POST", "/integrations/google/token",
                Reply::json(200, {{"access_token", "t"}, {"expires_in", tc.expires_in}}));
    ASSERT_TRUE(provider_token(*client));
    // Moves to the last second in which the entry still counts. For 61 that is no move at all,
    // since it is kept for one second.
    clock->advance(std::chrono::seconds(tc.kept - 1));
    ASSERT_TRUE(provider_token(*client));
    EXPECT_EQ(token_requests(), 1u);
    // Not in the second the entry expires.
    clock->advance(std::chrono::seconds(1));
    ASSERT_TRUE(provider_token(*client));
    // The clock has now moved by exactly the kept time, so the entry is gone and a second request
    // was needed.
    EXPECT_EQ(token_requests(), 2u);
  }
}

// Maps each bad reply to its error text. For a 404 the body decides between an unknown account and
// a provider that is not connected, and the text of the 429 and 502 bodies is left out of the
// error. A repeated key counts as undecodable, and it is written as raw text because a json object
// cannot hold the same key twice.
TEST_F(ProviderTokens, ErrorsOfTheTokenRequest) {
  const struct {
    std::string what;
    Reply reply;
    std::string error;
  } cases[] = {
      {"unknown account", Reply::text(404, R"({"error":"unknown_account"})"), "http 404: unknown_account"},
      {"not connected", Reply::empty(404), "http 404: provider not connected"},
      {"rate limited", Reply::text(429, "slow down"), "http 429: rate limited"},
      {"other", Reply::text(502, "bad gateway"), "http 502"},
      {"no token", Reply::json(200, {{"expires_in", 10}}), "decode: token response"},
      {"fractional lifetime", Reply::json(200, {{"access_token", "t"}, {"expires_in", 1.5}}), "decode: token response"},
      {"twice", Reply::text(200, R"({"access_token":"t","access_token":"u","expires_in":1})"), "decode: token response"},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.what);
    svc.enqueue("POST", "/integrations/google/token", tc.reply);
    auto token = provider_token(*shared);
    // Must stop the test here, because error() may be read only when there is no value.
    ASSERT_FALSE(token);
    EXPECT_EQ(backend_error_to_string(token.error()), tc.error);
  }
  // A failure cached nothing: the next call asks the service.
  ASSERT_EQ(provider_token(*shared).value_or(""), "g-0-1");

  // Removes the token that the call above has just cached, before the setup failures are tried.
  clear_provider_tokens(*shared, IntegrationProvider::google);
  EXPECT_EQ(provider_token(*google_client("REPLACE_ME")).error().kind, BackendError::Kind::NotConfigured);
  // Removed after the unconfigured check, so that result was reached with a sign-in still present.
  ASSERT_TRUE(store->remove("access_token"));
  EXPECT_EQ(provider_token(*google_client()).error().kind, BackendError::Kind::NotSignedIn);
}

// Four calls lead to two requests: "  work " and "work" share one cache entry, and a blank account
// shares the primary's entry with no account at all.
TEST_F(ProviderTokens, AccountKeysAreTrimmedAndBlankMeansPrimary) {
  fake->add_account("work");
  ASSERT_TRUE(provider_token(*shared, "  work "));
  ASSERT_TRUE(provider_token(*shared, "work"));
  ASSERT_TRUE(provider_token(*shared, "   "));
  ASSERT_TRUE(provider_token(*shared));
  auto sent = svc.requests("POST", "/integrations/google/token");
  ASSERT_EQ(sent.size(), 2u);
  EXPECT_EQ(sent[0].body, R"({"account":"work"})");
  // The primary account is requested by leaving the account field out, not by sending an empty
  // one.
  EXPECT_EQ(sent[1].body, "{}");
  EXPECT_EQ(sent[0].header("content-type"), "application/json");
  EXPECT_EQ(sent[0].bearer(), "acc-1");
}

TEST_F(ProviderTokens, SignOutAndDisconnectEmptyTheCaches) {
  ASSERT_TRUE(provider_token(*shared));
  // Clearing other providers must leave the Google token in place, which the unchanged count below
  // confirms.
  clear_provider_tokens(*shared, IntegrationProvider::microsoft);
  clear_provider_tokens(*shared, IntegrationProvider::slack);
  ASSERT_TRUE(provider_token(*shared));
  EXPECT_EQ(token_requests(), 1u);
  clear_provider_tokens(*shared, IntegrationProvider::google);
  ASSERT_TRUE(provider_token(*shared));
  EXPECT_EQ(token_requests(), 2u);

  // A token of the user who signs out is never handed to the next one.
  ASSERT_TRUE(clear_stored_tokens(*shared));
  // Read from the cache directly, because asking for a token would fill it again.
  EXPECT_EQ(provider_token_cache(*shared, IntegrationProvider::google)->size(), 0u);
  // A provider without a token cache yields a null pointer, so callers have to check before using
  // it.
  EXPECT_EQ(provider_token_cache(*shared, IntegrationProvider::linear), nullptr);
}

// The order of choice is the default entry, then the primary, then the first one that has a usable
// signature. Entries whose signature is missing, blank or not a string are passed over, as with
// the 5 in the third case, and the chosen text is trimmed.
TEST_F(ProviderTokens, GmailSignatureChoice) {
  const struct {
    std::string what;
    json send_as;
    std::optional<std::string> signature;
  } cases[] = {
      {"default wins over the first",
       json::array({{{"sendAsEmail", "a"}},
                    {{"isPrimary", true}, {"signature", "  "}},
                    {{"isDefault", true}, {"signature", " Default sig "}},
                    {{"signature", "Other"}}}),
       "Default sig"},
      {"primary first", json::array({{{"signature", "First"}}, {{"isPrimary", true}, {"signature", "Primary"}}}),
       "Primary"},
      {"first otherwise", json::array({{{"signature", 5}}, {{"signature", "First"}}, {{"signature", "Second"}}}),
       "First"},
      {"only blanks", json::array({{{"signature", " \n"}}}), std::nullopt},
      {"not an array", json::object(), std::nullopt},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.what);
    fake->set_send_as(tc.send_as);
    EXPECT_EQ(gmail_signature(*shared, std::nullopt), tc.signature);
  }
  auto sent = google.requests("GET", "/gmail/v1/users/me/settings/sendAs");
  ASSERT_FALSE(sent.empty());
  EXPECT_EQ(sent[0].header("host"), std::string(k_gmail_api_host));
}

// Follows the count of token requests to see which cache entries a refusal removes. Accounts "a"
// and the primary cost one request each, and after the 403 only "a" has to ask again.
TEST_F(ProviderTokens, ARefusedSignatureDropsOnlyItsAccountsToken) {
  fake->add_account("a");
  fake->set_send_as(json::array({{{"signature", "S"}}}));
  ASSERT_EQ(gmail_signature(*shared, "a"), "S");
  ASSERT_EQ(gmail_signature(*shared, std::nullopt), "S");
  EXPECT_EQ(token_requests(), 2u);
  google.enqueue("GET", "/gmail/v1/users/me/settings/sendAs", Reply::empty(403));
  // The padded name must reach the same cache entry as "a". The refusal gives an empty result and
  // is not retried with a new token.
  EXPECT_EQ(gmail_signature(*shared, " a "), std::nullopt);
  ASSERT_EQ(gmail_signature(*shared, std::nullopt), "S");
  // Still two: the primary's token survived the refusal of the other account.
  EXPECT_EQ(token_requests(), 2u);
  ASSERT_EQ(gmail_signature(*shared, "a"), "S");
  EXPECT_EQ(token_requests(), 3u);

  // Without an account every cached token goes.
  google.enqueue("GET", "/gmail/v1/users/me/settings/sendAs", Reply::empty(401));
  EXPECT_EQ(gmail_signature(*shared, std::nullopt), std::nullopt);
  // Both the primary's entry and that of "a" are gone, although the refused request was made for
  // the primary.
  EXPECT_EQ(provider_token_cache(*shared, IntegrationProvider::google)->size(), 0u);
}

}  // namespace
}  // namespace tallowmere::backend
