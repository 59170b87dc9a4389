// The hand-off and purchase approval cards: the checks made before anything
// is sent, the site reduced to its host, what the approval request carries,
// and every outcome's text in the card.
#include <gtest/gtest.h>

#include "cards/browser_cards.h"
#include "cards/cards_fixture.h"
#include "cards/executor.h"
#include "support/routes_handoff.h"

namespace tallowmere::cards {
namespace {

using nlohmann::json;
using test::Reply;

// Runs the hand-off and purchase cards through execute_approved_proposal against two fake
// services. host_svc, started with TLS, receives the requests that end a hand-off, while the base
// fixture's svc receives the purchase approvals. A test builds a JSON payload and passes it to
// run(), which joins the returned status and the payload's errorMessage into one string. It then
// checks the payload and the requests the services recorded. The executor edits the payload in
// place, so one used twice carries the first outcome into the second call.
constexpr const char* k_id = "h-0123456789abcdef";

class BrowserCards : public test::CardsFixture {
 protected:
  // The base SetUp comes first because it starts svc, which the hand-off fake is installed on, and
  // stores the tokens the client reads.
  void SetUp() override {
    CardsFixture::SetUp();
    ASSERT_TRUE(host_svc.start({.tls = true}).has_value());
    test::FakeHandoffHost::install(fake, svc, host_svc);
    fake->open(k_id);
    // The base fixture's HTTP client was built without host_svc's CA file, so it is replaced here.
    // This has to precede client(), which hands the current http to the client it creates.
    http = backend::HttpClient::create(backend::backend_http_settings(host_svc.ca_file())).value();
    c = client();
    c->replace_connection_host(host_svc.host_and_port());
  }
  void TearDown() override {
    host_svc.stop();
    CardsFixture::TearDown();
  }

  // Runs the card and answers "status: errorMessage" (or "status" alone).
  std::string run(std::string_view kind, json& payload) {
    // No reminder scheduler is passed, as neither browser card kind needs one.
    const CardStatus status = execute_approved_proposal(*c, kind, payload, nullptr);
    std::string out(card_status_text(status));
    // A cleared errorMessage is null, not a string, so an applied card yields just "applied".
    if (payload.contains("errorMessage") && payload["errorMessage"].is_string()) {
      out += ": " + payload["errorMessage"].get<std::string>();
    }
    return out;
  }

  test::FakeService host_svc;
  std::shared_ptr<test::FakeHandoffHost> fake = std::make_shared<test::FakeHandoffHost>();
  std::shared_ptr<backend::BackendClient> c;
};

TEST(PurchaseSite, ReducesToTheBareHost) {
  const struct {
    std::string site;
    std::optional<std::string> host;
  } cases[] = {
      {"https://www.Shop.example/cart?x=1", "shop.example"},
      {"  HTTPS://user:pw@pay.shop.example:8443/checkout#top ", "pay.shop.example"},
      {"shop.example/cart", "shop.example"},
      {"shop.example:8443", std::nullopt},  // no scheme: not cut at ":"
      {"www.", std::nullopt},
      {"shop..example", std::nullopt},
      {"ab", std::nullopt},
      {"shop_example.com", std::nullopt},
      {"b\xC3\xBC" "cher.example", std::nullopt},
      {"http://a@b@host.example/", "host.example"},
      {std::string(250, 'a') + ".com", std::nullopt},
      {std::string(249, 'a') + ".com", std::string(249, 'a') + ".com"},
  };
  for (const auto& tc : cases) EXPECT_EQ(purchase_site_host(tc.site), tc.host) << tc.site;
}

TEST_F(BrowserCards, HandoffCardEndsTheHandoff) {
  for (std::string_view kind : {"browser_handoff", "browser_handoff_proposal"}) {
    // Reopened for each kind, because the previous round ended this id.
    fake->open(k_id);
    json payload = {{"handoffId", std::string("  ") + k_id + " "}, {"site", "shop.example"}, {"errorMessage", "old"}};
    EXPECT_EQ(run(kind, payload), "applied");
    // Indexing a non-const json adds a missing key as null, so this holds whether the old message
    // was nulled or removed.
    EXPECT_TRUE(payload["errorMessage"].is_null());
    EXPECT_TRUE(fake->ended(k_id));
  }
  // Already over on the host (404): done all the same.
  json payload = {{"handoffId", k_id}};
  EXPECT_EQ(run("browser_handoff", payload), "applied");
  auto ends = host_svc.requests("POST", std::string("/v1/browser-handoff/") + k_id + "/end");
  // Two requests from the loop and one for the hand-off that was already over.
  ASSERT_EQ(ends.size(), 3u);
  // Hand-off requests carry the access token, whereas purchase approvals carry the id token.
  EXPECT_EQ(ends[0].bearer(), "acc-1");

  host_svc.enqueue("POST", std::string("/v1/browser-handoff/") + k_id + "/end", Reply::json(500, {}));
  EXPECT_EQ(run("browser_handoff", payload), "failed: Hand-off request failed (http 500).");
}

TEST_F(BrowserCards, MalformedHandoffCardsSendNothing) {
  // An id needs 16 to 64 characters and may not hold ".", "/" or "%", which matters because it
  // becomes a path segment. The number has 17 digits, so it fails for its type and not its length.
  // A null site is refused, though a card without a site is accepted below.
  const json cases[] = {
      {{"handoffId", std::string(15, 'a')}},
      {{"handoffId", std::string(65, 'a')}},
      {{"handoffId", "abcdefgh.ijklmnop"}},
      {{"handoffId", "abcdefgh/ijklmnop"}},
      {{"handoffId", "abcdefgh%2Fijklmnop"}},
      {{"handoffId", 12345678901234567}},
      {{"handoffId", k_id}, {"site", nullptr}},
      json::object(),
  };
  for (json payload : cases) EXPECT_EQ(run("browser_handoff", payload), "failed: This hand-off card is malformed.");
  json accepted_16 = {{"handoffId", std::string(16, 'a')}};
  json accepted_64 = {{"handoffId", std::string(64, 'a')}};
  EXPECT_EQ(run("browser_handoff", accepted_16), "applied");
  EXPECT_EQ(run("browser_handoff", accepted_64), "applied");
  // The log covers the whole test, so two requests means the malformed cards sent none.
  EXPECT_EQ(host_svc.request_count(), 2u);

  // The same payload was applied a moment ago, so the missing connection host is the only cause of
  // this failure.
  c->replace_connection_host(std::nullopt);
  EXPECT_EQ(run("browser_handoff", accepted_16), "failed: Your assistant isn't connected yet.");
}

TEST_F(BrowserCards, PurchaseCardStoresTheMintedToken) {
  json payload = {{"site", "https://www.Shop.example/checkout"},
                  {"label", "  Order #42  "},
                  {"total", " $19.99 "},
                  {"screenshotFileId", "shot_1-a"},
                  {"errorMessage", "old"}};
  EXPECT_EQ(run("browser_approval_proposal", payload), "applied");
  EXPECT_EQ(payload["approvalToken"], "appr-0001-shop.example");
  EXPECT_TRUE(payload["errorMessage"].is_null());
  auto sent = svc.requests("POST", "/chat/approvals/money-action");
  ASSERT_EQ(sent.size(), 1u);
  // Compared as text, so field order counts: this is not the alphabetical order a default nlohmann
  // object would dump.
  EXPECT_EQ(sent[0].body, R"({"host":"shop.example","label":"Order #42","amount_label":"$19.99","screenshot_file_id":"shot_1-a"})");
  EXPECT_EQ(sent[0].bearer(), "id-1");
  EXPECT_EQ(sent[0].header("content-type"), "application/json");

  // A total or screenshot id that fails its check is left out; the rest goes.
  json trimmed = {{"site", "shop.example"},
                  {"label", std::string(500, 'l')},
                  {"total", std::string(81, '9')},
                  {"screenshotFileId", "shot.png"}};
  // A label of 500 characters is the longest accepted. The 81-character total and the id with a
  // dot vanish from the body instead of being sent as null.
  EXPECT_EQ(run("browser_approval", trimmed), "applied");
  EXPECT_EQ(svc.requests().back().body, R"({"host":"shop.example","label":")" + std::string(500, 'l') + "\"}");
}

TEST_F(BrowserCards, PurchaseCardFailures) {
  const json good = {{"site", "shop.example"}, {"label", "Order"}};
  // A total of the wrong type refuses the whole card, unlike an overlong total string, which is
  // just left out.
  const json malformed[] = {
      {{"site", "shop.example"}, {"label", std::string(501, 'l')}},
      {{"site", "shop.example"}, {"label", "   "}},
      {{"site", "www."}, {"label", "Order"}},
      {{"site", "shop.example:443"}, {"label", "Order"}},
      {{"site", "shop.example"}, {"label", "Order"}, {"total", 19.99}},
      {{"site", 7}, {"label", "Order"}},
  };
  for (json payload : malformed) {
    EXPECT_EQ(run("browser_approval", payload), "failed: This purchase card is malformed.") << payload.dump();
  }
  EXPECT_EQ(svc.requests("POST", "/chat/approvals/money-action").size(), 0u);

  // 401 and 403 share one text, and a status without its own text is named by number. A 200 still
  // fails unless its body is JSON with a non-empty token.
  const struct {
    Reply reply;
    std::string outcome;
  } replies[] = {
      {Reply::json(400, {}), "failed: The approval request was rejected — ask Kelu to re-propose it."},
      {Reply::json(401, {}), "failed: Your session expired — sign in again and retry."},
      {Reply::json(403, {}), "failed: Your session expired — sign in again and retry."},
      {Reply::json(429, {}), "failed: Too many approvals — try again in a minute."},
      {Reply::json(402, {}), "failed: Approval failed (402)."},
      {Reply::json(200, {{"ok", true}}), "failed: Approval response was invalid."},
      {Reply::json(200, {{"token", ""}}), "failed: Approval response was invalid."},
      {Reply::text(200, "not json"), "failed: Approval response was invalid."},
  };
  for (const auto& tc : replies) {
    svc.enqueue("POST", "/chat/approvals/money-action", tc.reply);
    // A fresh copy for each reply, so no errorMessage or token is left over from the previous row.
    json payload = good;
    EXPECT_EQ(run("browser_approval", payload), tc.outcome);
    EXPECT_FALSE(payload.contains("approvalToken"));
  }

  json payload = good;
  svc.enqueue("POST", "/chat/approvals/money-action", Reply::dropped());
  // Only the start is compared, since the transport's own details follow it.
  EXPECT_TRUE(run("browser_approval", payload).starts_with("failed: Approval failed: error sending request"))
      << payload.dump();

  // Not configured, or not signed in: nothing is sent.
  svc.clear();
  c = client("REPLACE_ME");
  EXPECT_EQ(run("browser_approval", payload), "failed: Your assistant isn't deployed yet.");
  ASSERT_TRUE(store->remove("id_token"));
  // A new client with the normal base again, so that the removed id token is the one thing wrong.
  c = client();
  EXPECT_EQ(run("browser_approval", payload), "failed: Sign in to Kelu first.");
  EXPECT_EQ(svc.request_count(), 0u);
}

}  // namespace
}  // namespace tallowmere::cards
