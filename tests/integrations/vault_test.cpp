// The vault client: rows read from the service's lists, the requests that
// store and delete logins, the texts of failures, and the vault request card.
#include <gtest/gtest.h>

#include "cards/cards_fixture.h"
#include "support/routes_vault.h"
#include "vault/vault.h"

namespace tallowmere::vault {
namespace {

using nlohmann::json;
using test::Reply;

// Puts a vault fake behind the card fixture's service. A reply queued with enqueue is used before
// the fake's own answer, so a test can script a failure and let the fake handle what follows.
class Vault : public test::CardsFixture {
 protected:
  void SetUp() override {
    CardsFixture::SetUp();
    test::FakeVault::install(fake, svc);
  }
  std::shared_ptr<test::FakeVault> fake = std::make_shared<test::FakeVault>();
};

// Rows may be objects or positional arrays of site, username and updatedAt. Bad rows are dropped
// one by one without failing the list: here the numeric site, the four-element array and the row
// without a username go, while a.com stays with a null updatedAt.
TEST_F(Vault, ListsKeepValidRowsInOrder) {
  svc.enqueue("GET", "/chat/vault",
              Reply::json(200, {{"sites",
                                 {{{"site", "a.com"}, {"username", "ann"}},
                                  {{"site", 5}, {"username", "x"}},
                                  json::array({"b.com", "bob", "2026-01-01T00:00:00Z"}),
                                  json::array({"c.com", "c", nullptr, "extra"}),
                                  {{"site", "d.com"}}}}}));
  auto sites = list_sites(*client());
  ASSERT_TRUE(sites.has_value());
  EXPECT_EQ(tallowmere::json::dump(*sites),
            R"([{"site":"a.com","username":"ann","updatedAt":null},{"site":"b.com","username":"bob","updatedAt":"2026-01-01T00:00:00Z"}])");

  // The second entry lacks source, outcome and at, so it is left out of the result.
  svc.enqueue("GET", "/chat/vault/audit",
              Reply::json(200, {{"entries",
                                 {{{"site", "a.com"}, {"action", "fill"}, {"source", "agent"}, {"outcome", "failed"},
                                   {"at", "t"}},
                                  {{"site", "a.com"}, {"action", "fill"}}}}}));
  auto audit = list_audit(*client());
  ASSERT_TRUE(audit.has_value());
  EXPECT_EQ(tallowmere::json::dump(*audit), R"([{"site":"a.com","action":"fill","source":"agent","outcome":"failed","at":"t"}])");

  const struct {
    Reply reply;
    // Empty means that only the "decode: " prefix is checked, because the rest of the text belongs
    // to the JSON parser.
    std::string error;
  } bad[] = {
      {Reply::json(200, {{"rows", json::array()}}), "decode: missing sites array"},
      {Reply::text(200, ""), ""},  // the parser's own message
      {Reply::text(404, "no"), "Vault request failed (404)."},
  };
  for (const auto& tc : bad) {
    svc.clear();
    svc.enqueue("GET", "/chat/vault", tc.reply);
    auto failed = list_sites(*client());
    ASSERT_FALSE(failed.has_value());
    if (tc.error.empty()) EXPECT_TRUE(vault_error_text(failed.error()).starts_with("decode: "));
    else EXPECT_EQ(vault_error_text(failed.error()), tc.error);
    // One request each: neither an unreadable body nor a 404 is retried.
    EXPECT_EQ(svc.request_count(), 1u);
  }
  // Retried on 503, twice, then answered.
  svc.clear();
  // Only two replies are queued, so the third request reaches the fake, whose answer makes the
  // call succeed.
  svc.enqueue("GET", "/chat/vault", Reply::empty(503));
  svc.enqueue("GET", "/chat/vault", Reply::empty(503));
  ASSERT_TRUE(list_sites(*client()).has_value());
  EXPECT_EQ(svc.request_count(), 3u);
}

// Username and password are sent exactly as given, blanks included, while the TOTP secret is
// trimmed and a blank one is treated as none.
TEST_F(Vault, SavesAndDeletesAreSentOnce) {
  const struct {
    std::optional<std::string> totp;
    json sent;  // the "totp_secret" sent, null for none
  } cases[] = {{std::nullopt, nullptr}, {"   ", nullptr}, {" JBSWY3DPEHPK3PXP ", "JBSWY3DPEHPK3PXP"}};
  for (const auto& tc : cases) {
    svc.clear();
    ASSERT_TRUE(save_vault_login(*client(), "a.com", " ann ", " pw ",
                                 tc.totp ? std::optional<std::string_view>(*tc.totp) : std::nullopt));
    auto sent = svc.requests("POST", "/chat/vault");
    ASSERT_EQ(sent.size(), 1u);
    EXPECT_EQ(sent[0].bearer(), "id-1");
    EXPECT_EQ(sent[0].json()["password"], " pw ");
    // The null default makes a key that was left out compare equal to the table's null.
    EXPECT_EQ(sent[0].json().value("totp_secret", json()), tc.sent);
    EXPECT_EQ(sent[0].json()["username"], " ann ");
  }
  svc.clear();
  // Just one 503 is queued. A retry would reach the fake and succeed, so the failure and the count
  // of 1 both show that saves are not repeated, unlike lists.
  svc.enqueue("POST", "/chat/vault", Reply::empty(503));
  auto refused = save_vault_login(*client(), "a.com", "u", "p", std::nullopt);
  ASSERT_FALSE(refused);
  EXPECT_EQ(vault_error_text(refused.error()), "Vault request failed (503).");
  EXPECT_EQ(svc.request_count(), 1u);

  svc.enqueue("POST", "/chat/vault/delete", Reply::dropped());
  EXPECT_EQ(vault_error_text(delete_vault_login(*client(), "a.com").error()), "Network error. Try again.");
  EXPECT_EQ(vault_error_text(save_vault_login(*client("REPLACE_ME"), "a", "u", "p", std::nullopt).error()),
            "Your assistant isn't deployed yet.");
  // Comes last, since clients made after this have no id token to sign in with.
  ASSERT_TRUE(store->remove("id_token"));
  EXPECT_EQ(vault_error_text(list_sites(*client()).error()), "Sign in to Kelu first.");
}

// The site is judged before the login: the null site with an empty username and password reports
// the malformed card, not the missing login. A bad site or login is still a reply, with status
// failed.
TEST_F(Vault, RequestCardsCheckTheSiteThenTheLogin) {
  const struct {
    // Kept as JSON so that a case can hold null as well as text.
    json site;
    std::string username;
    // A password only has to be non-empty, so " " is accepted and "" is refused. A username of
    // blanks is refused.
    std::string password;
    json error;  // null: saved
  } cases[] = {
      {" Shop.EXAMPLE ", " ann ", " ", nullptr},
      {"ab", "ann", "pw", "This login card is malformed."},
      {"a..com", "ann", "pw", "This login card is malformed."},
      {"my_site.com", "ann", "pw", "This login card is malformed."},
      {"exämple.com", "ann", "pw", "This login card is malformed."},
      {std::string(254, 'a'), "ann", "pw", "This login card is malformed."},
      {nullptr, "", "", "This login card is malformed."},
      {"ok.com", "   ", "pw", "Enter a username and password first."},
      {"ok.com", "ann", "", "Enter a username and password first."},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.site.dump());
    svc.clear();
    // Starts with an old error, so a successful save has to overwrite it with null rather than
    // leave it in place.
    json payload = {{"status", "pending"}, {"errorMessage", "earlier"}, {"site", tc.site}};
    const std::string id = index_card("vault_request_proposal", payload.dump());
    auto reply = apply_vault_request(*client(), cards::CardRef{id, std::nullopt, std::nullopt, std::nullopt},
                                     tc.username, tc.password, std::nullopt);
    ASSERT_TRUE(reply.has_value());
    EXPECT_EQ(reply->status, tc.error.is_null() ? "applied" : "failed");
    EXPECT_EQ(reply->error_message ? json(*reply->error_message) : json(nullptr), tc.error);
    // The payload written back to the card must agree with the reply in both status and error.
    const json written = written_payload();
    EXPECT_EQ(written["errorMessage"], tc.error);
    EXPECT_EQ(written["status"], reply->status);
    // A card that fails its checks never reaches the vault.
    EXPECT_EQ(svc.requests("POST", "/chat/vault").size(), tc.error.is_null() ? 1u : 0u);
    // The write-back reports the outcome only; the username stays out of it.
    EXPECT_EQ(write_backs().back().body.find("ann"), std::string::npos);
  }
  // The site was trimmed and lower-cased and the username trimmed, but the password was stored as
  // the single blank it was.
  EXPECT_EQ(fake->logins().at("shop.example").username, "ann");
  EXPECT_EQ(fake->logins().at("shop.example").password, " ");
}

}  // namespace
}  // namespace tallowmere::vault
