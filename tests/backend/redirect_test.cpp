// Which redirects the client follows: never from https to http, and for a
// request that carries a credential or a body, never to another host or
// port. Against two fake services on 127.0.0.1 (HTTPS and plain HTTP), from
// a plain thread and from a task of the runtime alike.
#include <gtest/gtest.h>

#include <future>
#include <memory>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "backend/auth.h"
#include "backend/mod.h"
#include "platform/secret.h"
#include "support/fake_service.h"
#include "util/runtime.h"

namespace tallowmere::backend {
namespace {

using test::FakeService;
using test::RecordedRequest;
using test::Reply;

Reply redirect(int status, const std::string& location) {
  return Reply::empty(status).with_header("Location", location);
}

// Two services per scheme, each on its own port, so a case can change the port alone or the scheme
// as well.
class RedirectTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(secure.start({.tls = true}).has_value());
    ASSERT_TRUE(other_secure.start({.tls = true}).has_value());
    ASSERT_TRUE(plain.start().has_value());
    ASSERT_TRUE(other_plain.start().has_value());
    // All four services answer /landing, so a redirect that fails was refused by the client and
    // did not just miss a route. The echoed body shows whether a followed POST kept its content.
    for (FakeService* svc : {&secure, &other_secure, &plain, &other_plain}) {
      svc->on("*", "/landing", [](const RecordedRequest& r) { return Reply::text(200, "landed:" + r.body); });
    }
    http = HttpClient::create(backend_http_settings(secure.ca_file())).value();
  }

  // The request sent from a plain thread and from a task; both outcomes.
  std::vector<std::expected<HttpResponse, TransportError>> send_both_ways(const HttpRequest& request) {
    std::vector<std::expected<HttpResponse, TransportError>> out;
    out.push_back(http->send(request));
    std::promise<std::expected<HttpResponse, TransportError>> in_task;
    // The task uses request and in_task by reference, so the wait on the future below has to stay
    // in this function: it keeps both alive until the result is set.
    runtime.spawn([&] { in_task.set_value(http->send(request)); });
    out.push_back(in_task.get_future().get());
    return out;
  }

  FakeService secure, other_secure, plain, other_plain;
  std::shared_ptr<HttpClient> http;
  // Declared last and therefore destroyed first, before the client and the services its tasks use.
  Runtime runtime{2};
};

TEST_F(RedirectTest, CredentialsAndBodiesStayWithTheirOriginAndHttpsNeverDowngrades) {
  struct Case {
    std::string name;
    FakeService* from;
    Method method;
    bool bearer;
    std::optional<std::string> body;
    int status;
    FakeService* to;
    bool followed;
  };
  // A bearer token or a body ties the request to its origin even when the scheme stays the same,
  // as in the 308 row from plain to other_plain. With neither, a change of port is followed, but
  // https to http is still refused.
  const std::vector<Case> cases = {
      {"token GET, same origin", &secure, Method::Get, true, std::nullopt, 302, &secure, true},
      {"token GET, another port", &secure, Method::Get, true, std::nullopt, 302, &other_secure, false},
      {"token GET, https to http", &secure, Method::Get, true, std::nullopt, 307, &plain, false},
      {"body POST 307, same origin", &secure, Method::Post, false, "hello", 307, &secure, true},
      {"body POST 307, another port", &secure, Method::Post, false, "hello", 307, &other_secure, false},
      {"body POST 308 over http, another port", &plain, Method::Post, false, "hello", 308, &other_plain, false},
      {"anonymous GET, https to http", &secure, Method::Get, false, std::nullopt, 301, &plain, false},
      {"anonymous GET, another host", &secure, Method::Get, false, std::nullopt, 302, &other_secure, true},
      {"anonymous GET over http, another host", &plain, Method::Get, false, std::nullopt, 302, &other_plain, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Clearing resets the request counts, which the zero check at the end relies on, but keeps the
    // /landing routes from SetUp. Registering /moved again replaces the target of the previous
    // case.
    c.from->clear();
    c.to->clear();
    c.from->on("*", "/moved", redirect(c.status, c.to->base_url() + "/landing"));
    HttpRequest request = http_request(c.method, c.from->base_url() + "/moved");
    if (c.bearer) request = bearer_auth(std::move(request), "secret-token");
    request.body = c.body;
    for (const auto& sent : send_both_ways(request)) {
      if (c.followed) {
        ASSERT_TRUE(sent.has_value()) << sent.error().to_string();
        EXPECT_EQ(sent->status, 200);
        // 307 and 308 keep method and body, so the same-origin POST gives "landed:hello"; a GET
        // without a body gives just "landed:".
        EXPECT_EQ(sent->body.value(), "landed:" + c.body.value_or(""));
      } else {
        ASSERT_FALSE(sent.has_value());
        EXPECT_EQ(sent.error().kind, TransportError::Kind::Redirect);
        EXPECT_EQ(sent.error().to_string(), fmt::format("error following redirect for url ({})", request.url));
      }
    }
    // The error alone would not prove that nothing was sent, since a client could also fail after
    // contact. The count covers both sends of the case.
    if (!c.followed) {
      EXPECT_EQ(c.to->request_count(), 0u);
    }
  }
}

// The refresh token travels in the POST body, and a 307 asks for that body to be sent again
// unchanged, here over plain HTTP.
TEST_F(RedirectTest, ARefreshTokenIsNeverResentToAPlainServerElsewhere) {
  secure.on("POST", "/oauth2/token", redirect(307, plain.base_url() + "/oauth2/token"));
  // A complete answer, so a client that did follow would report success and store new tokens, and
  // the checks below would fail.
  plain.on("POST", "/oauth2/token", Reply::json(200, {{"access_token", "a"}, {"id_token", "i"}, {"expires_in", 60}}));
  // Filled below with an expires_at of 1, one second after the epoch, so ensure_fresh_tokens finds
  // the session expired and tries to refresh.
  auto store = std::make_shared<platform::sim::SimSecretBackend>();
  (void)store->set("access_token", "acc-old");
  (void)store->set("id_token", "id-old");
  (void)store->set("refresh_token", "the-refresh-token");
  (void)store->set("expires_at", "1");
  BackendConfig config;
  config.auth_domain = secure.host_and_port();
  config.oauth_client_id = "client-1";
  auto client = BackendClient::create({.config = config, .http = http, .store = store});

  auto refreshed = ensure_fresh_tokens(*client);
  ASSERT_FALSE(refreshed.has_value());
  EXPECT_EQ(refreshed.error().kind, BackendError::Kind::Transport);
  EXPECT_EQ(secure.requests("POST", "/oauth2/token").size(), 1u);
  EXPECT_EQ(plain.request_count(), 0u);
  EXPECT_EQ(store->get("access_token").value(), "acc-old");
}

}  // namespace
}  // namespace tallowmere::backend
