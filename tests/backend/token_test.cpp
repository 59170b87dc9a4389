/*
 * Checks how sign-in tokens are decoded, judged fresh, stored and cleared, using a simulated
 * secret store and a virtual clock, with no network. Test tokens are built by wrapping a JSON
 * payload as the middle segment of a JWT, then either decoded directly or put in the store for the
 * functions under test to read. The fixture's store and clock are shared with its client, so a
 * test can change a slot or compute an expiry and see the client act on it. The log test also
 * replaces process-wide log settings and must put them back.
 */
#include <gtest/gtest.h>

#include <sodium.h>

#include <cstring>
#include <memory>
#include <string>

#include "backend/auth.h"
#include "backend/mod.h"
#include "platform/secret.h"
#include "util/clock.h"
#include "util/log.h"

namespace tallowmere::backend {
namespace {

std::string b64url(std::string_view bytes, int variant = sodium_base64_VARIANT_URLSAFE_NO_PADDING) {
  // The length libsodium gives includes the closing NUL, which the resize below cuts off. For 17
  // bytes without padding that is 24, leaving 23 characters.
  std::string out(sodium_base64_ENCODED_LEN(bytes.size(), variant), '\0');
  sodium_bin2base64(out.data(), out.size(), reinterpret_cast<const unsigned char*>(bytes.data()), bytes.size(),
                    variant);
  out.resize(std::strlen(out.c_str()));
  return out;
}

// The one-letter outer segments take the place of header and signature; the decoding tested here
// reads only the payload between them.
std::string jwt(std::string_view payload) { return "h." + b64url(payload) + ".s"; }

struct TokenFixture : ::testing::Test {
  std::shared_ptr<platform::sim::SimSecretBackend> store = std::make_shared<platform::sim::SimSecretBackend>();
  std::shared_ptr<VirtualClock> clock = std::make_shared<VirtualClock>();
  // Built from the store and clock, so it must stay declared after them: members are initialised
  // in order of declaration.
  std::shared_ptr<BackendClient> client =
      BackendClient::create({.config = {}, .http = nullptr, .store = store, .clock = clock});
  // Nothing in these tests moves the clock, so expiries can be compared to the exact second.
  std::uint64_t now() const { return static_cast<std::uint64_t>(clock->unix_seconds()); }
};

TEST(JwtPayload, DecodesTheMiddleSegmentOrNamesTheFault) {
  const std::string payload = R"({"sub":"u","n":1})";
  // 17 bytes: the padded form ends in "=", which the unpadded decoder refuses.
  const std::string padded = "h." + b64url(payload, sodium_base64_VARIANT_URLSAFE) + ".s";
  // Guards the sample itself: a payload whose length is a multiple of three would have no padding,
  // and the padded case would then test nothing.
  ASSERT_NE(padded.find('='), std::string::npos);
  EXPECT_EQ(decode_jwt_payload(jwt(payload)).value()["sub"], "u");
  EXPECT_EQ(decode_jwt_payload(padded).value()["n"], 1);

  struct Case { std::string token; std::string error_prefix; };
  // The faults follow the order of decoding: segment count, base64, JSON, then the payload's type.
  // Two dots make three empty segments, so that token passes the count and fails only as JSON.
  const Case cases[] = {
      {"a.b.c.d", "not a 3-segment jwt"},
      {"a.b", "not a 3-segment jwt"},
      {"..", "json: "},  // an empty payload decodes to no bytes
      {"h.!!!.s", "base64: "},
      {"h." + b64url("not json") + ".s", "json: "},
      {jwt(R"(["an","array"])"), "payload is not an object"},
      {jwt(R"({"a":1,"a":2})"), "json: "},
  };
  for (const auto& c : cases) {
    auto r = decode_jwt_payload(c.token);
    ASSERT_FALSE(r.has_value()) << c.token;
    EXPECT_TRUE(r.error().starts_with(c.error_prefix)) << c.token << " -> " << r.error();
  }
}

TEST_F(TokenFixture, ClaimsTakeEmailAndAFirstName) {
  struct Case { std::string payload; std::optional<std::string> email, first; };
  // A given name wins and is trimmed. If it is blank, the first word of the full name is used, and
  // a no-break space ends a word too. An empty email, or a value that is not a string, counts as
  // absent.
  const Case cases[] = {
      {R"({"sub":"u","email":"a@b.c","given_name":"  Ann ","name":"Bea Cox"})", "a@b.c", "Ann"},
      {R"({"sub":"u","email":"","given_name":"   ","name":"  Bea\u00A0Cox"})", std::nullopt, "Bea"},
      {R"({"sub":"u","given_name":7,"name":"   "})", std::nullopt, std::nullopt},
      {R"({"sub":"u","email":5})", std::nullopt, std::nullopt},
  };
  for (const auto& c : cases) {
    ASSERT_TRUE(store->set("id_token", jwt(c.payload)));
    auto claims = id_token_claims(*store);
    ASSERT_TRUE(claims.has_value()) << c.payload;
    EXPECT_EQ(claims->sub, "u");
    EXPECT_EQ(claims->email, c.email) << c.payload;
    EXPECT_EQ(claims->first_name, c.first) << c.payload;
  }
  // The subject is required as a string, so a number there fails the whole read, unlike a wrong
  // type in the optional claims.
  ASSERT_TRUE(store->set("id_token", jwt(R"({"sub":42})")));
  EXPECT_FALSE(id_token_claims(*store).has_value());
  ASSERT_TRUE(store->remove("id_token"));
  EXPECT_FALSE(id_token_claims(*store).has_value());
}

TEST_F(TokenFixture, FreshnessNeedsBothTokensAndAnExpiryBeyondTheMargin) {
  // Both tokens are present during the loop, so only the expiry decides each case.
  ASSERT_TRUE(store->set("access_token", "a"));
  ASSERT_TRUE(store->set("id_token", "i"));
  struct Case { std::string expires_at; bool stale; };
  // The margin is 60 seconds and exclusive: now + 61 is fresh, now + 60 is stale. With the
  // fraction cut, now + 60.9 is stale as well. A huge number counts as far in the future, while
  // text that does not parse, even for a leading blank, counts as stale.
  const Case cases[] = {
      {std::to_string(now() + 61), false},
      {std::to_string(now() + 60), true},
      {std::to_string(now() + 59), true},
      {std::to_string(now() + 61) + ".9", false},  // the fraction is cut
      {std::to_string(now() + 60) + ".9", true},
      {"1e30", false},
      {"-5", true},
      {"", true},
      {"soon", true},
      {" 99999999999", true},
  };
  for (const auto& c : cases) {
    ASSERT_TRUE(store->set("expires_at", c.expires_at));
    EXPECT_EQ(tokens_need_refresh(*store, now()), c.stale) << "'" << c.expires_at << "'";
  }
  ASSERT_TRUE(store->set("expires_at", std::to_string(now() + 3600)));
  ASSERT_TRUE(store->set("id_token", ""));  // empty but present counts as present
  EXPECT_FALSE(tokens_need_refresh(*store, now()));
  ASSERT_TRUE(store->remove("id_token"));
  EXPECT_TRUE(tokens_need_refresh(*store, now()));
  ASSERT_TRUE(store->remove("expires_at"));
  EXPECT_TRUE(tokens_need_refresh(*store, now()));
}

TEST_F(TokenFixture, WithoutARefreshTokenNothingIsRenewedOrSent) {
  // No HTTP client at all: any request would crash the test.
  ASSERT_TRUE(store->set("expires_at", "0"));
  // Stale tokens without a refresh token are not an error here; the call reports success and
  // leaves the tokens as they are.
  EXPECT_TRUE(ensure_fresh_tokens(*client).has_value());
}

TEST_F(TokenFixture, StoreTokensWritesExpiryAndAccountId) {
  store_tokens(*client, "acc", jwt(R"({"sub":" user-1 "})"), "ref", 3600);
  // A copy taken at this moment, so the checks after the second store call ask for the entries
  // again.
  const auto e = store->entries();
  EXPECT_EQ(e.at("access_token"), "acc");
  EXPECT_EQ(e.at("refresh_token"), "ref");
  // The lifetime in seconds is stored as an absolute time, counted from the client's clock.
  EXPECT_EQ(e.at("expires_at"), std::to_string(now() + 3600));
  EXPECT_EQ(e.at("account_id"), "user-1");
  // A refresh gives no refresh token: the stored one stays.
  store_tokens(*client, "acc2", jwt(R"({"sub":"user-2"})"), std::nullopt, 10);
  EXPECT_EQ(store->entries().at("refresh_token"), "ref");
  EXPECT_EQ(store->entries().at("account_id"), "user-2");
}

TEST_F(TokenFixture, ClearRemovesEverySlotAndTheSignInAndReportsTheAccount) {
  store_tokens(*client, "a", jwt(R"({"sub":"u"})"), "r", 60);
  set_connection_host(*client, "host.example.com");
  client->set_pending_handoff(PendingHandoff{"s", "n", "v", 1});
  EXPECT_EQ(client->connection_host(), "host.example.com");
  // True because an account ID, taken from the token's subject, was stored. The later case holds
  // only an access token and yields false, though its slot is removed just the same.
  EXPECT_EQ(clear_stored_tokens(*client).value(), true);
  EXPECT_TRUE(store->entries().empty());
  EXPECT_FALSE(client->has_pending_handoff());
  EXPECT_EQ(client->connection_host(), std::nullopt);

  ASSERT_TRUE(store->set("access_token", "a"));
  EXPECT_EQ(clear_stored_tokens(*client).value(), false);
  EXPECT_TRUE(store->entries().empty());
}

TEST_F(TokenFixture, VerifiedWritesLogKeyAndLengthButNeverTheValue) {
  std::vector<std::string> lines;
  // The lowest level lets every line through, so a value logged at any level would be caught
  // below.
  log::set_filter(*log::Filter::parse("trace"));
  log::set_console_sink([&](std::string_view line) { lines.emplace_back(line); });
  write_verified_secret(*client, "access_token", "TOPSECRETVALUE");
  store->fail_set("disk full");
  write_verified_secret(*client, "id_token", "TOPSECRETVALUE");
  store->fail_set(std::nullopt);
  // The write now succeeds and only the read back fails, which gives the third kind of line.
  store->fail_get("locked");
  write_verified_secret(*client, "id_token", "TOPSECRETVALUE");
  // Restored before the first fatal check. An early return from the test would otherwise leave a
  // global sink that refers to a local vector already gone.
  log::set_console_sink(nullptr);
  log::set_filter(log::Filter::default_filter());

  ASSERT_EQ(lines.size(), 3u);
  EXPECT_NE(lines[0].find("token stored + verified"), std::string::npos);
  EXPECT_NE(lines[0].find("len=14"), std::string::npos);
  EXPECT_NE(lines[1].find("token store write failed"), std::string::npos);
  EXPECT_NE(lines[2].find("token store verify read errored"), std::string::npos);
  for (const auto& line : lines) EXPECT_EQ(line.find("TOPSECRETVALUE"), std::string::npos) << line;
}

TEST(ConnectionHost, LoadedFromTheStoreWhenTheClientIsBuilt) {
  auto store = std::make_shared<platform::sim::SimSecretBackend>();
  ASSERT_TRUE(store->set("connection_host", "h1.example.com"));
  auto client = BackendClient::create({.config = {}, .http = nullptr, .store = store});
  EXPECT_EQ(client->connection_host(), "h1.example.com");
  // An unreadable store does not stop the client from being built; it simply starts without a
  // connection host.
  store->fail_get("locked");
  EXPECT_EQ(BackendClient::create({.config = {}, .http = nullptr, .store = store})->connection_host(), std::nullopt);
}

}  // namespace
}  // namespace tallowmere::backend
