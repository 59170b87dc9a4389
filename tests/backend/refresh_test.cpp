// Token refresh against the fake sign-in provider over HTTPS on 127.0.0.1.
#include <gtest/gtest.h>

#include <sodium.h>

#include <cstring>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "backend/auth.h"
#include "backend/mod.h"
#include "platform/secret.h"
#include "support/fake_service.h"
#include "util/clock.h"

namespace tallowmere::backend {
namespace {

using test::FakeService;
using test::RecordedRequest;
using test::Reply;

// Builds a token of which only the middle part is real; the header and signature are placeholders,
// so it suits code that reads claims without verifying them.
std::string jwt(std::string_view payload) {
  // The length macro counts the terminating NUL. The 16-byte payload {"sub":"user-1"} needs 22
  // characters without padding, so the buffer gets 23 and the resize below cuts it back to 22.
  std::string b64(sodium_base64_ENCODED_LEN(payload.size(), sodium_base64_VARIANT_URLSAFE_NO_PADDING), '\0');
  sodium_bin2base64(b64.data(), b64.size(), reinterpret_cast<const unsigned char*>(payload.data()), payload.size(),
                    sodium_base64_VARIANT_URLSAFE_NO_PADDING);
  b64.resize(std::strlen(b64.c_str()));
  return "h." + b64 + ".s";
}

// A service call as every real one makes it (see service_call_test.cpp).
std::expected<std::string, BackendError> fetch_probe(BackendClient& client) {
  // The URL is checked first, so a bad api_base fails before a refresh is tried or a secret is
  // read.
  auto url = join_service_url(client.config.api_base, "/probe");
  if (!url) return std::unexpected(std::move(url.error()));
  (void)ensure_fresh_tokens(client);
  // Read after the refresh, so a renewed token is the one sent. If the refresh ended the session
  // there is nothing to read, and the call stops here without a request.
  auto token = read_secret(*client.store, "id_token");
  if (!token) return std::unexpected(BackendError::not_signed_in());
  // The builder runs again for a repeated attempt but reuses the token read above; it does not
  // pick up one stored in the meantime.
  auto reply = send_attempts(client, 3, [&] { return bearer_auth(http_request(Method::Get, *url), *token); });
  if (!reply) return std::unexpected(std::move(reply.error()));
  return reply->body;
}

// Starts from an expired session on a virtual clock, so expiry times can be compared exactly. The
// store is shared with the client, which lets a test look directly at what the client wrote.
class RefreshTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(svc.start({.tls = true}).has_value());
    // The probe echoes the bearer token it was called with.
    svc.on("GET", "/probe", [](const RecordedRequest& r) { return Reply::text(200, r.bearer().value_or("")); });
    BackendConfig config;
    // Sign-in and API calls go to the same service, so its one request log shows both refreshes
    // and probes. This setting takes host and port without a scheme, while api_base is a full URL.
    config.auth_domain = svc.host_and_port();
    config.oauth_client_id = "client-1";
    config.api_base = svc.base_url();
    client = BackendClient::create({.config = config,
                                    .http = HttpClient::create(backend_http_settings(svc.ca_file())).value(),
                                    .store = store,
                                    .clock = clock});
    // An expired session.
    ASSERT_TRUE(store->set("access_token", "acc-old"));
    ASSERT_TRUE(store->set("id_token", "id-old"));
    ASSERT_TRUE(store->set("refresh_token", "ref-1"));
    ASSERT_TRUE(store->set("expires_at", std::to_string(clock->unix_seconds() - 10)));
    // Differs from the "user-1" in the refreshed token, so a changed value shows that the account
    // id was taken from the new token's sub claim.
    ASSERT_TRUE(store->set("account_id", "user-0"));
    ASSERT_TRUE(store->set("connection_host", "host.example.com"));
  }

  FakeService svc;
  std::shared_ptr<platform::sim::SimSecretBackend> store = std::make_shared<platform::sim::SimSecretBackend>();
  std::shared_ptr<VirtualClock> clock = std::make_shared<VirtualClock>();
  std::shared_ptr<BackendClient> client;
};

TEST_F(RefreshTest, ConcurrentCallsWithExpiredTokensShareOneRefresh) {
  const std::string new_id = jwt(R"({"sub":"user-1"})");
  svc.on("POST", "/oauth2/token", [&](const RecordedRequest&) {
    Reply reply = Reply::json(200, {{"access_token", "acc-new"}, {"id_token", new_id}, {"expires_in", 3600},
                                    {"refresh_token", "rotated-is-ignored"}});
    return reply.after(std::chrono::milliseconds{100});  // others pile up on the lock meanwhile
  });
  constexpr int k_calls = 20;
  // Sized up front so that each thread writes only its own slot and no lock is needed. The "unset"
  // error makes a slot that was not written fail the check.
  std::vector<std::expected<std::string, BackendError>> results(k_calls, std::unexpected(BackendError::other("unset")));
  std::vector<std::thread> threads;
  for (int i = 0; i < k_calls; ++i) threads.emplace_back([&, i] { results[i] = fetch_probe(*client); });
  for (auto& t : threads) t.join();

  for (const auto& r : results) {
    ASSERT_TRUE(r.has_value()) << backend_error_to_string(r.error());
    // The probe echoes its bearer token, so this also proves that no call went out with id-old
    // while the refresh was running.
    EXPECT_EQ(*r, new_id);
  }
  const auto refreshes = svc.requests("POST", "/oauth2/token");
  ASSERT_EQ(refreshes.size(), 1u);
  const auto& req = refreshes[0];
  EXPECT_EQ(req.header("content-type"), "application/x-www-form-urlencoded");
  // The refresh is identified by client_id and refresh_token in the form body alone; the expired
  // access token is not sent along.
  EXPECT_FALSE(req.header("authorization").has_value());
  EXPECT_EQ(req.body, "grant_type=refresh_token&client_id=client-1&refresh_token=ref-1");
  EXPECT_EQ(svc.requests("GET", "/probe").size(), static_cast<std::size_t>(k_calls));

  const auto e = store->entries();
  EXPECT_EQ(e.at("access_token"), "acc-new");
  // The refresh_token in the reply is not stored; the one from sign-in stays in use.
  EXPECT_EQ(e.at("refresh_token"), "ref-1");
  // Exact because the virtual clock does not move during the test.
  EXPECT_EQ(e.at("expires_at"), std::to_string(clock->unix_seconds() + 3600));
  EXPECT_EQ(e.at("account_id"), "user-1");
}

// A 400 with invalid_grant means the refresh token itself is dead, so the whole session is
// dropped. The 401 and 500 replies in the next test keep it.
TEST_F(RefreshTest, RejectedRefreshTokenEndsTheSession) {
  svc.on("POST", "/oauth2/token", Reply::json(400, {{"error", "invalid_grant"}}));
  // The pending handoff is kept by the client and not among the stored entries, so it needs its
  // own check that the end of the session clears it too.
  client->set_pending_handoff(PendingHandoff{"s", "n", "v", 1});
  auto reply = fetch_probe(*client);
  ASSERT_FALSE(reply.has_value());
  EXPECT_EQ(backend_error_to_string(reply.error()), "not signed in");
  EXPECT_TRUE(store->entries().empty());
  EXPECT_FALSE(client->has_pending_handoff());
  EXPECT_EQ(client->connection_host(), std::nullopt);
  EXPECT_EQ(svc.requests("GET", "/probe").size(), 0u);

  // Having no refresh token counts as success: there is nothing to do, and the caller finds out
  // about the missing session when it reads the token.
  auto direct = ensure_fresh_tokens(*client);  // nothing left to refresh with
  EXPECT_TRUE(direct.has_value());
}

// The replies with status 200 must be refused as a whole. Two of them carry a usable id_token next
// to a bad expires_in, and still nothing of them may reach the store.
TEST_F(RefreshTest, OtherRefreshFailuresKeepTheOldTokensAndTheCallGoesOut) {
  struct Case { const char* name; Reply reply; std::string error; };
  const Case cases[] = {
      {"401", Reply::text(401, "nope"), "http 401: nope"},
      {"500", Reply::text(500, "down"), "http 500: down"},
      {"missing key", Reply::json(200, {{"access_token", "a"}, {"expires_in", 5}}), "decode: "},
      {"negative expiry", Reply::json(200, {{"access_token", "a"}, {"id_token", "i"}, {"expires_in", -1}}),
       "decode: "},
      {"fractional expiry", Reply::json(200, {{"access_token", "a"}, {"id_token", "i"}, {"expires_in", 1.5}}),
       "decode: "},
      {"dropped", Reply::dropped(), "error sending request for url"},
  };
  for (const auto& c : cases) {
    // Resets the request log, so the count of one below holds for this case alone.
    svc.clear();
    svc.enqueue("POST", "/oauth2/token", c.reply);
    // A new pool each time: libcurl itself sends a request again, once, when
    // a reused connection turns out to be closed before any reply.
    auto fresh = BackendClient::create({.config = client->config,
                                        .http = HttpClient::create(backend_http_settings(svc.ca_file())).value(),
                                        .store = store,
                                        .clock = clock});
    auto refreshed = ensure_fresh_tokens(*fresh);
    ASSERT_FALSE(refreshed.has_value()) << c.name;
    EXPECT_TRUE(backend_error_to_string(refreshed.error()).starts_with(c.error))
        << c.name << ": " << backend_error_to_string(refreshed.error());
    EXPECT_EQ(store->entries().at("id_token"), "id-old") << c.name;
    EXPECT_EQ(svc.requests("POST", "/oauth2/token").size(), 1u) << c.name;  // never retried
  }
  // The call itself ignores the failed refresh.
  svc.clear();
  svc.enqueue("POST", "/oauth2/token", Reply::text(500, "down"));
  EXPECT_EQ(fetch_probe(*client).value(), "id-old");
  // The six entries written by SetUp are all still there.
  EXPECT_EQ(store->entries().size(), 6u);
}

TEST_F(RefreshTest, UnreachableProviderStillLetsTheCallGoOutWithTheOldTokens) {
  // Started only to obtain an address, then stopped, so the connection fails. api_base still
  // points at svc, which is why the probe gets through.
  FakeService gone;
  ASSERT_TRUE(gone.start({.tls = true}).has_value());
  BackendConfig config = client->config;
  config.auth_domain = gone.host_and_port();
  gone.stop();
  auto offline = BackendClient::create({.config = config, .http = client->http, .store = store, .clock = clock});
  auto refreshed = ensure_fresh_tokens(*offline);
  ASSERT_FALSE(refreshed.has_value());
  EXPECT_EQ(refreshed.error().kind, BackendError::Kind::Transport);
  EXPECT_EQ(fetch_probe(*offline).value(), "id-old");
}

TEST_F(RefreshTest, FreshTokensSendNothing) {
  // With 61 seconds left nothing is sent; two seconds later, with 59 left, a refresh is due. The
  // margin lies between the two.
  ASSERT_TRUE(store->set("expires_at", std::to_string(clock->unix_seconds() + 61)));
  EXPECT_TRUE(ensure_fresh_tokens(*client).has_value());
  EXPECT_EQ(svc.request_count(), 0u);
  clock->advance(std::chrono::seconds{2});  // now inside the margin
  svc.on("POST", "/oauth2/token", Reply::json(200, {{"access_token", "a"}, {"id_token", "i"}, {"expires_in", 60}}));
  EXPECT_TRUE(ensure_fresh_tokens(*client).has_value());
  EXPECT_EQ(svc.request_count(), 1u);
}

}  // namespace
}  // namespace tallowmere::backend
