// The call recipe against the fake service over real HTTP on 127.0.0.1.
#include <gtest/gtest.h>

#include <atomic>
#include <functional>
#include <memory>
#include <string>

#include "backend/auth.h"
#include "backend/instance.h"
#include "backend/mod.h"
#include "backend/retry.h"
#include "billing/billing.h"
#include "platform/secret.h"
#include "support/fake_service.h"
#include "util/clock.h"

namespace tallowmere::backend {
namespace {

using test::FakeService;
using test::Reply;

// Counts token-store reads, to show that a call stopped before any.
class CountingStore final : public platform::SecretBackend {
 public:
  // Only reads are counted. Writes and removals pass straight to the inner store, so a test can
  // change tokens without moving the count.
  std::expected<std::optional<std::string>, platform::PlatformError> get(std::string_view key) override {
    ++reads;
    return inner.get(key);
  }
  std::expected<void, platform::PlatformError> set(std::string_view key, std::string_view value) override {
    return inner.set(key, value);
  }
  std::expected<void, platform::PlatformError> remove(std::string_view key) override { return inner.remove(key); }
  platform::sim::SimSecretBackend inner;
  // Tests set this back to zero once the client is built, because building a client reads the
  // store too.
  std::atomic<int> reads{0};
};

// A call shaped like every real one: GET {API base}/probe with the ID
// token, decoded as JSON.
std::expected<json::Json, BackendError> fetch_probe(BackendClient& client, std::uint32_t attempts = k_retry_attempts) {
  // The address is worked out before the store is touched, so an unconfigured base returns here
  // with no token read and no refresh.
  auto url = join_service_url(client.config.api_base, "/probe");
  if (!url) return std::unexpected(std::move(url.error()));
  (void)ensure_fresh_tokens(client);
  // Read after the refresh step, so that a renewed token is the one sent. The refresh result is
  // ignored: the call goes on with whatever token the store holds, and fails here only if there is
  // none.
  auto token = read_secret(*client.store, "id_token");
  if (!token) return std::unexpected(BackendError::not_signed_in());
  // The request is handed over as a builder, not as a finished value. The lambda holds references
  // to the address and token, which both outlive the attempts.
  auto reply = send_attempts(client, attempts, [&] { return bearer_auth(http_request(Method::Get, *url), *token); });
  if (!reply) return std::unexpected(std::move(reply.error()));
  // Decoding comes after the attempts are over, so a 200 with a bad body cannot cause another
  // request.
  return decode_json(reply->body);
}

// Each test gets its own service, store and virtual clock. Back-off waits are recorded by the
// clock, so tests check their lengths from the record.
class ServiceCallTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(svc.start().has_value());
    http = HttpClient::create(backend_http_settings()).value();
    ASSERT_TRUE(store->set("id_token", "id-1"));
    ASSERT_TRUE(store->set("access_token", "acc-1"));
    // An hour ahead of the virtual clock, well past the refresh margin, so the seeded tokens count
    // as fresh unless a test changes them.
    ASSERT_TRUE(store->set("expires_at", std::to_string(clock->unix_seconds() + 3600)));
  }
  // Only the API base varies between tests. Billing and sign-in point at the fake service
  // whichever base is given.
  std::shared_ptr<BackendClient> make_client(std::string api_base) {
    BackendConfig config;
    config.api_base = std::move(api_base);
    config.billing_api_base = svc.base_url();
    config.auth_domain = svc.host_and_port();
    return BackendClient::create({.config = config, .http = http, .store = store, .clock = clock});
  }
  std::shared_ptr<BackendClient> client() { return make_client(svc.base_url()); }
  // The record grows over the whole test, since nothing here resets it. An empty result after a
  // loop therefore covers every case in that loop.
  std::vector<std::chrono::milliseconds> waits() const { return clock->sleeps(); }

  // Members are destroyed in reverse order, so the fixture lets go of its HTTP client before the
  // service goes away.
  FakeService svc;
  std::shared_ptr<HttpClient> http;
  std::shared_ptr<CountingStore> store = std::make_shared<CountingStore>();
  std::shared_ptr<VirtualClock> clock = std::make_shared<VirtualClock>();
};

TEST_F(ServiceCallTest, SuccessCarriesTheBearerTokenAndUserAgent) {
  svc.enqueue("GET", "/probe", Reply::json(200, {{"ok", true}}));
  auto reply = fetch_probe(*client());
  ASSERT_TRUE(reply.has_value()) << backend_error_to_string(reply.error());
  EXPECT_EQ((*reply)["ok"], true);
  const auto requests = svc.requests();
  ASSERT_EQ(requests.size(), 1u);
  // The ID token is the one sent; the access token in the store is acc-1 and would fail this
  // comparison.
  EXPECT_EQ(requests[0].header("authorization"), "Bearer id-1");
  // The text is compared whole, so a changed version number in the client fails here until this
  // line is changed with it.
  EXPECT_EQ(requests[0].header("user-agent"), "Tallowmere-Windows/0.1.89");
  EXPECT_TRUE(waits().empty());
}

TEST_F(ServiceCallTest, ThreeRetryableStatusesEndWithTheThirdReplyAfterTwoWaits) {
  svc.enqueue("GET", "/probe", Reply::text(503, "first"));
  svc.enqueue("GET", "/probe", Reply::text(429, "second"));
  svc.enqueue("GET", "/probe", Reply::text(502, "third"));
  // A fourth attempt would receive this 200 and turn the expected failure into a success.
  svc.enqueue("GET", "/probe", Reply::json(200, {{"never", "reached"}}));
  auto reply = fetch_probe(*client());
  ASSERT_FALSE(reply.has_value());
  // The error is built from the last reply, so the 503 and 429 before it leave no trace in the
  // text.
  EXPECT_EQ(backend_error_to_string(reply.error()), "http 502: third");
  EXPECT_EQ(svc.request_count(), 3u);
  const auto w = waits();
  ASSERT_EQ(w.size(), 2u);
  // Only the bounds are fixed, not exact lengths: 150 to 300 ms for the first wait, then both
  // bounds doubled, 300 to 600 ms, for the second.
  EXPECT_GE(w[0].count(), 150);
  EXPECT_LE(w[0].count(), 300);
  EXPECT_GE(w[1].count(), 300);
  EXPECT_LE(w[1].count(), 600);
}

TEST_F(ServiceCallTest, ARetryThatSucceedsReturnsTheLaterReply) {
  svc.enqueue("GET", "/probe", Reply::empty(504));
  svc.enqueue("GET", "/probe", Reply::json(200, {{"n", 2}}));
  auto reply = fetch_probe(*client());
  ASSERT_TRUE(reply.has_value());
  EXPECT_EQ((*reply)["n"], 2);
  // One wait lies between two attempts; none follows the reply that succeeded.
  EXPECT_EQ(waits().size(), 1u);
  // Both attempts went over the one pooled connection.
  const auto requests = svc.requests();
  ASSERT_EQ(requests.size(), 2u);
  // The service sees the client's port, and an equal port on both requests means the same TCP
  // connection was used again.
  EXPECT_EQ(requests[0].remote_port, requests[1].remote_port);
}

TEST_F(ServiceCallTest, OtherStatusesAndUndecodableRepliesAreNotRetried) {
  // The text is a prefix of the expected message. For decode errors the parser's own wording after
  // it is left open.
  struct Case { Reply reply; std::string text; };
  // The two 200 replies fail in decoding, the second because a repeated key is refused rather than
  // the last one winning. In the final case the byte E9 is read by the declared charset and comes
  // out as UTF-8.
  const Case cases[] = {
      {Reply::text(404, "no such thing"), "http 404: no such thing"},
      {Reply::text(400, ""), "http 400: "},
      {Reply::text(501, "nope"), "http 501: nope"},
      {Reply::text(200, "not json", "application/json"), "decode: "},
      {Reply::text(200, R"({"a":1,"a":2})", "application/json"), "decode: "},
      {Reply::text(404, "caf\xE9", "text/plain; charset=iso-8859-1"), "http 404: caf\u00E9"},
  };
  for (const auto& c : cases) {
    // Each case leaves its second queued reply unused. Without this, the next case would be
    // answered by that leftover, and its request count would include earlier requests.
    svc.clear();
    svc.enqueue("GET", "/probe", c.reply);
    // A mistaken retry would get this success, so the check that the call failed would catch it.
    svc.enqueue("GET", "/probe", Reply::json(200, {}));
    auto reply = fetch_probe(*client());
    ASSERT_FALSE(reply.has_value()) << c.text;
    EXPECT_TRUE(backend_error_to_string(reply.error()).starts_with(c.text)) << backend_error_to_string(reply.error());
    EXPECT_EQ(svc.request_count(), 1u) << c.text;
  }
  EXPECT_TRUE(waits().empty());
}

// A 503 is retried when attempts remain, as the tests above show. With a limit of one it is
// returned at once, with no wait.
TEST_F(ServiceCallTest, CallsSentOnceMakeOneAttempt) {
  svc.enqueue("GET", "/probe", Reply::empty(503));
  auto reply = fetch_probe(*client(), 1);
  ASSERT_FALSE(reply.has_value());
  // The colon with nothing after it means the body was read and was empty. A body that broke off
  // gives the status alone, without a colon.
  EXPECT_EQ(backend_error_to_string(reply.error()), "http 503: ");
  EXPECT_EQ(svc.request_count(), 1u);
  EXPECT_TRUE(waits().empty());
}

TEST_F(ServiceCallTest, UnconfiguredBaseFailsBeforeAnyTokenReadOrRequest) {
  // Stale tokens with a refresh token: a refresh would be sent if the
  // call went on.
  ASSERT_TRUE(store->set("expires_at", "0"));
  ASSERT_TRUE(store->set("refresh_token", "r"));
  // Empty, only blanks, and a placeholder left in the host, at its start or further in.
  for (std::string base : {"", "   ", "https://REPLACE_ME.example.com", "https://api.REPLACE_.example.com"}) {
    auto unconfigured = make_client(base);
    // Reset after the client is built, because construction loads the connection host from the
    // store and would count as a read.
    store->reads = 0;
    auto reply = fetch_probe(*unconfigured);
    ASSERT_FALSE(reply.has_value());
    EXPECT_EQ(backend_error_to_string(reply.error()), "backend not configured") << base;
    EXPECT_EQ(store->reads.load(), 0) << base;
  }
  EXPECT_EQ(svc.request_count(), 0u);
}

// A missing ID token makes the tokens count as stale, but with no refresh token stored nothing is
// renewed. The call then reaches its own token read and stops there.
TEST_F(ServiceCallTest, NoBearerTokenIsNotSignedInAndSendsNothing) {
  ASSERT_TRUE(store->remove("id_token"));
  auto reply = fetch_probe(*client());
  ASSERT_FALSE(reply.has_value());
  EXPECT_EQ(backend_error_to_string(reply.error()), "not signed in");
  EXPECT_EQ(svc.request_count(), 0u);
}

TEST_F(ServiceCallTest, RefusedConnectionsAreRetriedAndDisplayOneLine) {
  // Starting a service and stopping it again yields an address with a real port on which nothing
  // listens any more. The base is copied out while the service is still running.
  FakeService closed;
  ASSERT_TRUE(closed.start().has_value());
  const std::string base = closed.base_url();
  closed.stop();
  auto reply = fetch_probe(*make_client(base));
  ASSERT_FALSE(reply.has_value());
  ASSERT_EQ(reply.error().kind, BackendError::Kind::Transport);
  EXPECT_EQ(backend_error_to_string(reply.error()), "error trying to connect for url (" + base + "/probe)");
  // Two waits mean three attempts, the same limit as for retryable statuses.
  EXPECT_EQ(waits().size(), 2u);
}

TEST_F(ServiceCallTest, BrokenRepliesAreTransportErrorsRetriedOnlyByStatus) {
  // The request count is what separates the cases: 1 means no retry, 3 means the attempts ran out.
  struct Case { Reply reply; std::size_t requests; std::string text; };
  Reply cut_ok = Reply::text(200, R"({"long":"body"})", "application/json");
  // The status and headers arrive, then the connection closes before the promised body does.
  cut_ok.close_after_headers = true;
  Reply cut_busy = Reply::text(503, "busy body");
  cut_busy.close_after_headers = true;
  const std::string url = svc.base_url() + "/probe";
  const Case cases[] = {
      // No reply at all: the display names no network word, so no retry.
      {Reply::dropped(), 1, "error sending request for url (" + url + ")"},
      // A 2xx whose body broke off: Transport, never retried.
      {cut_ok, 1, "error reading response body for url (" + url + ")"},
      // A retryable status whose body broke off: Http without a body.
      {cut_busy, 3, "http 503"},
  };
  for (const auto& c : cases) {
    // The cases that stop after one request leave two replies queued, which would otherwise answer
    // the next case.
    svc.clear();
    // One reply for each attempt the default limit allows, so a case that retries meets the same
    // fault every time.
    for (int i = 0; i < 3; ++i) svc.enqueue("GET", "/probe", c.reply);
    auto reply = fetch_probe(*client());
    ASSERT_FALSE(reply.has_value()) << c.text;
    EXPECT_EQ(backend_error_to_string(reply.error()), c.text);
    EXPECT_EQ(svc.request_count(), c.requests) << c.text;
  }
}

// libcurl sends a request again by itself when a kept-alive connection
// closes before any reply. A call sent once must reach the service once: the
// connection is dropped after the first copy, and a second copy would find a
// route that answers 200.
TEST_F(ServiceCallTest, ACallSentOnceIsNotResentWhenItsConnectionDies) {
  // The path serves for both the route that is set up and the address expected in the error. The
  // callable drops the reply's type, so that calls with different results fit one table.
  struct Case {
    std::string name;
    std::string path;
    std::function<std::expected<void, BackendError>(BackendClient&)> call;
  };
  const Case cases[] = {
      {"recipe sent once", "/effect",
       [&](BackendClient& c) -> std::expected<void, BackendError> {
         auto reply = send_attempts(c, 1, [&] {
           return json_body(bearer_auth(http_request(Method::Post, svc.base_url() + "/effect"), "id-1"),
                            json::Json{{"n", 1}});
         });
         if (!reply) return std::unexpected(reply.error());
         return {};
       }},
      {"provisioning", "/provision",
       [](BackendClient& c) -> std::expected<void, BackendError> {
         auto reply = provision_instance(c);
         if (!reply) return std::unexpected(reply.error());
         return {};
       }},
      {"billing", "/billing/cancel",
       [](BackendClient& c) -> std::expected<void, BackendError> {
         auto reply = billing::authorized_request(c, "/billing/cancel", std::nullopt);
         if (!reply) return std::unexpected(reply.error());
         return {};
       }},
  };
  // Set once before the loop and needed in every round, so this standing route has to outlast the
  // clear at the top of each case.
  svc.on("GET", "/probe", Reply::json(200, {{"ok", true}}));
  for (const auto& c : cases) {
    svc.clear();
    svc.on("POST", c.path, Reply::json(200, {{"status", "running"}, {"customerId", "c1"}}));
    // The queued reply is used ahead of the standing route for the same path: the first copy is
    // dropped, and any further copy would get the 200 set above.
    svc.enqueue("POST", c.path, Reply::dropped());
    auto client_ = client();
    // A kept-alive connection for the call to find.
    ASSERT_TRUE(fetch_probe(*client_).has_value()) << c.name;
    auto result = c.call(*client_);
    ASSERT_FALSE(result.has_value()) << c.name;
    EXPECT_EQ(backend_error_to_string(result.error()), "error sending request for url (" + svc.base_url() + c.path + ")")
        << c.name;
    // Counted by method and path, because the probe that opened the connection is among the
    // recorded requests as well.
    EXPECT_EQ(svc.requests("POST", c.path).size(), 1u) << c.name;
  }
}

TEST_F(ServiceCallTest, JsonBodiesAreCompactWithSortedKeysAndTheirContentType) {
  // The route returns the body just as it was received, so the reply shows the exact bytes that
  // were sent.
  svc.on("POST", "/echo", [](const test::RecordedRequest& r) { return Reply::text(200, r.body, "application/json"); });
  auto url = join_service_url(svc.base_url(), "/echo").value();
  auto reply = send_attempts(*client(), 1, [&] {
    return json_body(bearer_auth(http_request(Method::Post, url), "t"), json::Json{{"zeta", 1}, {"alpha", "é"}});
  });
  ASSERT_TRUE(reply.has_value());
  // The keys went in as zeta, alpha and come out sorted, without spaces, and with the accented
  // letter as UTF-8 rather than as an escape.
  EXPECT_EQ(reply->body, "{\"alpha\":\"\u00E9\",\"zeta\":1}");
  EXPECT_EQ(svc.requests()[0].header("content-type"), "application/json");
  // libcurl can add an Expect header to requests with a body on its own, so its absence is
  // checked.
  EXPECT_FALSE(svc.requests()[0].header("expect").has_value());
}

TEST(HttpsClient, TrustsTheExtraAuthorityOnlyWhenGivenIt) {
  FakeService svc;
  ASSERT_TRUE(svc.start({.tls = true}).has_value());
  svc.on("GET", "/ping", Reply::text(200, "pong"));
  auto trusting = HttpClient::create(backend_http_settings(svc.ca_file())).value();
  auto reply = trusting->send(http_request(Method::Get, svc.base_url() + "/ping"));
  ASSERT_TRUE(reply.has_value()) << reply.error().to_string();
  EXPECT_EQ(reply->body.value(), "pong");

  // The same service and address, but without its authority file, so the difference in outcome
  // comes from that setting alone.
  auto system_only = HttpClient::create(backend_http_settings()).value();
  auto refused = system_only->send(http_request(Method::Get, svc.base_url() + "/ping"));
  ASSERT_FALSE(refused.has_value());
  // A refused certificate is classed as a connection failure, since it happens before any request
  // is sent.
  EXPECT_TRUE(refused.error().is_connect());
  // The refusal names the certificate, not only a failed connection.
  EXPECT_EQ(refused.error().to_string(), "error trying to connect: the server's certificate was not accepted for url (" +
                                             svc.base_url() + "/ping)");

  // An authority file that cannot be read fails when the client is created, not at the first
  // request.
  EXPECT_FALSE(HttpClient::create(backend_http_settings("/nonexistent/ca.pem")).has_value());
}

TEST(HttpsClient, ConnectToMapsAnOutsideHostOntoTheFakeService) {
  FakeService svc;
  // The certificate must carry the outside name, because the client checks it against the host in
  // the URL and not against the address it connects to.
  ASSERT_TRUE(svc.start({.tls = true, .extra_dns_names = {"www.googleapis.com"}}).has_value());
  svc.on("GET", "/drive/v3/files", Reply::json(200, {{"files", json::Json::array()}}));
  HttpSettings settings = backend_http_settings(svc.ca_file());
  // The entry has libcurl's form of host, port, target host, target port. Only the connection is
  // redirected; the URL, the Host header and the certificate check keep the outside name.
  settings.connect_to = {"www.googleapis.com:443:127.0.0.1:" + std::to_string(svc.port())};
  auto http = HttpClient::create(settings).value();
  auto reply = http->send(http_request(Method::Get, "https://www.googleapis.com/drive/v3/files"));
  ASSERT_TRUE(reply.has_value()) << reply.error().to_string();
  EXPECT_EQ(reply->status, 200);
  // No port follows the name, because 443 is the default for https.
  EXPECT_EQ(svc.requests()[0].header("host"), "www.googleapis.com");
}

TEST(HttpStream, DeliversPiecesAsTheyArriveAndStopsOnCancel) {
  FakeService svc;
  ASSERT_TRUE(svc.start().has_value());
  // The second piece is held until the signal go is given, and the body handler gives it only
  // after seeing the first piece. A client that gathered the whole body before handing it over
  // would never get to the end.
  svc.on("GET", "/sse", Reply::stream({{"data: one\n\n"}, {"data: t", std::chrono::milliseconds{0}, "go"}, {"wo\n\n"}}));
  auto http = HttpClient::create(backend_http_settings()).value();

  std::string received;
  std::uint16_t status = 0;
  test::FakeService* service = &svc;
  StreamHandler handler{
      [&](std::uint16_t s, const auto&) {
        status = s;
        return true;
      },
      [&](std::string_view chunk) {
        // Pieces are joined before comparing, so the final check does not depend on where the
        // client splits them.
        received += chunk;
        if (received == "data: one\n\n") service->signal("go");
        return true;
      }};
  auto end = http->stream(http_request(Method::Get, svc.base_url() + "/sse"), handler);
  ASSERT_TRUE(end.has_value()) << end.error().to_string();
  EXPECT_EQ(*end, StreamEnd::Complete);
  EXPECT_EQ(status, 200);
  EXPECT_EQ(received, "data: one\n\ndata: two\n\n");

  // A stream that never ends is left when the caller cancels it.
  Reply endless = Reply::stream({{"data: x\n\n"}});
  // The connection stays open after the last piece, so the stream can end only from the client's
  // side.
  endless.endless = true;
  svc.on("GET", "/forever", endless);
  std::atomic<bool> cancel{false};
  // A handler without a head callback is accepted. The body callback returns true even as it sets
  // the flag, so the flag alone has to end the stream.
  StreamHandler cancelling{nullptr, [&](std::string_view) {
                             cancel = true;
                             return true;
                           }};
  auto cancelled = http->stream(http_request(Method::Get, svc.base_url() + "/forever"), cancelling, &cancel);
  ASSERT_TRUE(cancelled.has_value());
  EXPECT_EQ(*cancelled, StreamEnd::Cancelled);

  // The status arrives before any of the body.
  Reply held = Reply::stream({{"late", std::chrono::milliseconds{0}, "release"}});
  svc.on("GET", "/held", held);
  std::uint16_t early_status = 0;
  // The body is held until this callback gives the signal, so a status delivered only along with
  // the first piece would leave both sides waiting.
  StreamHandler head_first{[&](std::uint16_t s, const auto&) {
                             early_status = s;
                             service->signal("release");
                             return true;
                           },
                           [&](std::string_view) { return early_status == 200; }};
  // Complete also proves the order: the body callback returns false unless the status was already
  // seen, and that would give Stopped.
  EXPECT_EQ(http->stream(http_request(Method::Get, svc.base_url() + "/held"), head_first).value(), StreamEnd::Complete);

  // Returning false from a handler stops at once.
  StreamHandler stopping{nullptr, [](std::string_view) { return false; }};
  EXPECT_EQ(http->stream(http_request(Method::Get, svc.base_url() + "/forever"), stopping).value(), StreamEnd::Stopped);
}

}  // namespace
}  // namespace tallowmere::backend
