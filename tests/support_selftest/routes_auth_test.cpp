// The fake OpenID provider: the sign-in and token rules that the program's
// sign-in and refresh are tested against must themselves hold.
#include <gtest/gtest.h>

#include <map>
#include <string>

#include "support/fake_service.h"
#include "support/routes_auth.h"
#include "support_selftest/curl_call.h"
#include "util/crypto.h"
#include "util/url.h"

namespace tallowmere::test {
namespace {

// Runs the fake OpenID provider on a TLS service and talks to it over HTTPS as a client would. A
// sign-in ends in a callback URL, whose code is posted to the token endpoint, and the ID token in
// the reply is opened to read its claims. The fixture starts the service, then installs the
// provider on it, and each fixture test gets a fresh pair, so codes, revocations and a changed
// user do not leak between tests. The client, redirect and verifier constants feed both the
// authorize request and the exchange, which have to agree for a code to be accepted.
constexpr std::string_view k_client = "devtallowmereclient0000001";
constexpr std::string_view k_redirect = "tallowmere-dev://auth";
// 64 characters, as the program makes them (48 random bytes, base64url).
const std::string k_verifier = "dBjftJeZ4CVP-mB92K27uhbUJU1p1r_wW1gFWFOEjXkdBjftJeZ4CVP-mB92K27u";

// Works on the text after the first '?'; a URL without one gives an empty map, and a repeated name
// keeps its last value. Callers read it with [], so a missing parameter shows up as an empty
// string.
std::map<std::string, std::string> callback_params(const std::string& url) {
  std::map<std::string, std::string> params;
  auto q = url.find('?');
  if (q == std::string::npos) return params;
  for (auto& [name, value] : query_params(url.substr(q + 1))) params[name] = value;
  return params;
}

// Cuts out the middle of the three dot-separated parts: in "aa.bb.cc" the dots are at 2 and 5, so
// substr(3, 2) gives "bb". The signature is not checked. The checks are EXPECT because ASSERT
// cannot be used in a function that returns a value.
nlohmann::json jwt_payload(const std::string& token) {
  auto first = token.find('.');
  auto second = token.find('.', first + 1);
  EXPECT_NE(second, std::string::npos);
  EXPECT_EQ(token.find('.', second + 1), std::string::npos);
  auto bytes = base64url_decode(token.substr(first + 1, second - first - 1), Base64Padding::Forbidden);
  EXPECT_TRUE(bytes.has_value());
  // This is a JSON null, on which a caller's claims["sub"] yields another null, so the comparisons
  // fail without throwing.
  if (!bytes) return nullptr;
  return nlohmann::json::parse(std::string(bytes->begin(), bytes->end()), nullptr, false);
}

class OpenIdProviderTest : public ::testing::Test {
 protected:
  // A failed ASSERT here makes gtest skip the test body, so no test runs against a service that
  // did not start.
  void SetUp() override {
    ASSERT_TRUE(svc_.start({.tls = true}).has_value());
    OpenIdProvider::Options options;
    options.client_id = std::string(k_client);
    provider_ = OpenIdProvider::install(svc_, options);
  }

  // Builds a request that is valid by default; an override replaces a value or adds a parameter
  // but cannot remove one. The map is sorted by name, so the query begins "?client_id=".
  std::string authorize_url(std::map<std::string, std::string> overrides = {}) {
    std::map<std::string, std::string> params = {
        {"client_id", std::string(k_client)},
        {"response_type", "code"},
        {"scope", "openid email profile"},
        {"redirect_uri", std::string(k_redirect)},
        {"code_challenge", OpenIdProvider::s256_challenge(k_verifier)},
        {"code_challenge_method", "S256"},
        {"state", "st-1"},
        {"nonce", "nonce-1"},
    };
    for (auto& [k, v] : overrides) params[k] = v;
    std::string url = svc_.base_url() + "/oauth2/authorize";
    char sep = '?';
    for (auto& [k, v] : params) {
      // Only values are encoded, so names in the overrides must need no escaping. The separator is
      // '?' for the first pair and '&' afterwards.
      url += sep + k + "=" + percent_encode_query_component(v);
      sep = '&';
    }
    return url;
  }

  // Signs in through the authorize page and returns the code.
  std::string sign_in() {
    auto callback = follow_sign_in(svc_, authorize_url());
    // The streamed error() is evaluated only when the check fails, which is just when the callback
    // holds an error and not a value.
    EXPECT_TRUE(callback.has_value()) << callback.error();
    return callback ? callback_params(*callback)["code"] : "";
  }

  // The body is form-encoded whatever content_type says, so the "json body" case sends a correct
  // form under the wrong label.
  CurlResult token_request(const std::vector<QueryPair>& form,
                           std::string content_type = "application/x-www-form-urlencoded") {
    return perform({.method = "POST",
                    .url = svc_.base_url() + "/oauth2/token",
                    .headers = {"Content-Type: " + content_type},
                    .body = form_urlencode(form),
                    .ca_file = svc_.ca_file()});
  }

  // The correct exchange for a code from authorize_url: same client and redirect, and the verifier
  // whose S256 challenge was sent there. Tests also use it after a refusal to learn whether the
  // code still works.
  CurlResult exchange(const std::string& code, const std::string& verifier = k_verifier) {
    return token_request({{"grant_type", "authorization_code"},
                          {"client_id", std::string(k_client)},
                          {"code", code},
                          {"redirect_uri", std::string(k_redirect)},
                          {"code_verifier", verifier}});
  }

  // A JSON object without an "error" member gives an empty string.
  static std::string error_of(const CurlResult& r) {
    return nlohmann::json::parse(r.body, nullptr, false).value("error", "");
  }

  // Members are destroyed in reverse order, so the fixture lets go of provider_ before svc_ is
  // destroyed.
  FakeService svc_;
  std::shared_ptr<OpenIdProvider> provider_;
};

TEST_F(OpenIdProviderTest, SignInRedirectsWithCodeAndStateAndTheCodeBuysTokensOnce) {
  auto callback = follow_sign_in(svc_, authorize_url());
  ASSERT_TRUE(callback.has_value()) << callback.error();
  // rfind with position 0 can match only at the very start, so this is a prefix test.
  EXPECT_EQ(callback->rfind("tallowmere-dev://auth?", 0), 0u) << *callback;
  auto params = callback_params(*callback);
  EXPECT_EQ(params["state"], "st-1");
  ASSERT_FALSE(params["code"].empty());
  EXPECT_EQ(provider_->outstanding_codes(), 1u);

  CurlResult result = exchange(params["code"]);
  ASSERT_EQ(result.status, 200) << result.body;
  auto reply = nlohmann::json::parse(result.body);
  EXPECT_EQ(reply["token_type"], "Bearer");
  EXPECT_EQ(reply["expires_in"], 3600);
  ASSERT_TRUE(reply["refresh_token"].is_string());
  auto claims = jwt_payload(reply["id_token"]);
  // A default DevUser is whom the provider signs in until set_user names another.
  DevUser user;
  EXPECT_EQ(claims["nonce"], "nonce-1");
  EXPECT_EQ(claims["sub"], user.sub);
  EXPECT_EQ(claims["aud"], k_client);
  EXPECT_EQ(claims["iss"], svc_.base_url());
  EXPECT_EQ(claims["email"], user.email);
  EXPECT_EQ(claims["given_name"], user.given_name);
  EXPECT_EQ(claims["family_name"], user.family_name);
  // Comparing the two claims with each other keeps the check independent of the clock; the span
  // equals expires_in.
  EXPECT_EQ(claims["exp"].get<std::int64_t>() - claims["iat"].get<std::int64_t>(), 3600);
  EXPECT_EQ(provider_->subject_of(reply["access_token"].get<std::string>()), user.sub);
  EXPECT_EQ(provider_->subject_of(reply["id_token"].get<std::string>()), user.sub);
  EXPECT_FALSE(provider_->subject_of("at-made-up").has_value());

  // The same correct request a second time: the first exchange used up the code, so it is refused
  // and none stays outstanding.
  CurlResult again = exchange(params["code"]);
  EXPECT_EQ(again.status, 400);
  EXPECT_EQ(error_of(again), "invalid_grant");
  EXPECT_EQ(provider_->outstanding_codes(), 0u);
}

TEST_F(OpenIdProviderTest, BadExchangesAreRefused) {
  struct Case {
    std::string name;
    std::vector<QueryPair> form;  // "CODE" is replaced by a fresh code
    std::string content_type;
    std::string error;
    // Wrong proof for a known code, that is a bad verifier or redirect, uses the code up. The
    // other refusals leave the code from sign_in usable.
    bool code_spent;  // a correct exchange afterwards fails
  };
  const std::string form_type = "application/x-www-form-urlencoded";
  const std::string client(k_client);
  const std::string redirect(k_redirect);
  // As long as the real verifier and made of allowed characters, so only the mismatch with the
  // challenge can cause the refusal.
  const std::string other_verifier(64, 'a');
  const std::vector<Case> cases = {
      {"verifier of another attempt",
       {{"grant_type", "authorization_code"}, {"client_id", client}, {"code", "CODE"}, {"redirect_uri", redirect},
        {"code_verifier", other_verifier}},
       form_type, "invalid_grant", true},
      {"challenge sent as the verifier",
       {{"grant_type", "authorization_code"}, {"client_id", client}, {"code", "CODE"}, {"redirect_uri", redirect},
        {"code_verifier", OpenIdProvider::s256_challenge(k_verifier)}},
       form_type, "invalid_grant", true},
      {"other redirect uri",
       {{"grant_type", "authorization_code"}, {"client_id", client}, {"code", "CODE"},
        {"redirect_uri", "tallowmere://auth"}, {"code_verifier", k_verifier}},
       form_type, "invalid_grant", true},
      {"unknown client",
       {{"grant_type", "authorization_code"}, {"client_id", "someoneelse000000000000000"}, {"code", "CODE"},
        {"redirect_uri", redirect}, {"code_verifier", k_verifier}},
       form_type, "invalid_client", false},
      {"no verifier",
       {{"grant_type", "authorization_code"}, {"client_id", client}, {"code", "CODE"}, {"redirect_uri", redirect}},
       form_type, "invalid_request", false},
      {"unknown code",
       {{"grant_type", "authorization_code"}, {"client_id", client}, {"code", "not-a-code"},
        {"redirect_uri", redirect}, {"code_verifier", k_verifier}},
       form_type, "invalid_grant", false},
      {"json body",
       {{"grant_type", "authorization_code"}, {"client_id", client}, {"code", "CODE"}, {"redirect_uri", redirect},
        {"code_verifier", k_verifier}},
       "application/json", "invalid_request", false},
      {"unknown grant",
       {{"grant_type", "password"}, {"client_id", client}, {"code", "CODE"}},
       form_type, "unsupported_grant_type", false},
  };
  for (const auto& c : cases) {
    // Each case needs its own sign-in, since the case before has spent its code either through the
    // refusal or through the retry.
    std::string code = sign_in();
    auto form = c.form;
    for (auto& [name, value] : form) {
      // Only a value that is exactly "CODE" is swapped; "not-a-code" goes out as written, and the
      // fresh code then stays good for the retry.
      if (value == "CODE") value = code;
    }
    CurlResult refused = token_request(form, c.content_type);
    EXPECT_EQ(refused.status, 400) << c.name;
    EXPECT_EQ(error_of(refused), c.error) << c.name;
    CurlResult retry = exchange(code);
    // The retry is correct in every respect, so 400 can only mean that the refused request
    // consumed the code.
    EXPECT_EQ(retry.status, c.code_spent ? 400 : 200) << c.name << ": " << retry.body;
  }
}

// An unknown client or redirect must be refused on a page, because the redirect address itself
// cannot be relied on then. Other errors travel back to the redirect address together with the
// state.
TEST_F(OpenIdProviderTest, AuthorizeChecksTheRequest) {
  struct Case {
    std::string name;
    std::map<std::string, std::string> overrides;
    std::string refusal;  // "" = a code; "page" = a 400 page, no redirect; else error=<refusal>
  };
  const std::vector<Case> cases = {
      {"as sent by the program", {}, ""},
      {"the production scheme", {{"redirect_uri", "tallowmere://auth"}}, ""},
      {"unregistered redirect", {{"redirect_uri", "https://evil.example/cb"}}, "page"},
      {"unknown client", {{"client_id", "x"}}, "page"},
      {"implicit flow", {{"response_type", "token"}}, "unsupported_response_type"},
      {"plain challenge", {{"code_challenge_method", "plain"}}, "invalid_request"},
      {"challenge too short", {{"code_challenge", "abc"}}, "invalid_request"},
      {"no openid scope", {{"scope", "email profile"}}, "invalid_scope"},
  };
  for (const auto& c : cases) {
    auto callback = follow_sign_in(svc_, authorize_url(c.overrides));
    if (c.refusal == "page") {
      EXPECT_FALSE(callback.has_value()) << c.name;
      continue;
    }
    // ASSERT ends the whole test, not just this case, as the callback is dereferenced next.
    ASSERT_TRUE(callback.has_value()) << c.name << ": " << callback.error();
    auto params = callback_params(*callback);
    EXPECT_EQ(params["state"], "st-1") << c.name;
    if (c.refusal.empty()) {
      EXPECT_FALSE(params["code"].empty()) << c.name;
    } else {
      EXPECT_EQ(params["error"], c.refusal) << c.name;
      // Reading params["code"] before this would insert an empty entry and make contains() true.
      EXPECT_FALSE(params.contains("code")) << c.name;
    }
  }

  // Comes after the table because it turns away later sign-ins, even this otherwise valid one.
  provider_->refuse_sign_ins("access_denied");
  auto refused = follow_sign_in(svc_, authorize_url());
  ASSERT_TRUE(refused.has_value());
  EXPECT_EQ(callback_params(*refused)["error"], "access_denied");
  EXPECT_EQ(callback_params(*refused)["state"], "st-1");
}

TEST_F(OpenIdProviderTest, HostedLaunchPageReturnsToTheConfiguredScheme) {
  // The launch URL names no client or redirect; the provider fills these in. The challenge is
  // base64url text, so it can be joined without escaping.
  std::string url = svc_.base_url() + "/launch?state=st-9&challenge=" +
                    OpenIdProvider::s256_challenge(k_verifier) + "&nonce=n-9";
  auto callback = follow_sign_in(svc_, url);
  ASSERT_TRUE(callback.has_value()) << callback.error();
  EXPECT_EQ(callback->rfind("tallowmere-dev://auth?", 0), 0u);
  auto params = callback_params(*callback);
  EXPECT_EQ(params["state"], "st-9");
  // Success shows that the launch page passed the challenge on unchanged, since the exchange sends
  // the matching verifier; the nonce is then looked for in the ID token.
  CurlResult result = exchange(params["code"]);
  ASSERT_EQ(result.status, 200) << result.body;
  EXPECT_EQ(jwt_payload(nlohmann::json::parse(result.body)["id_token"])["nonce"], "n-9");

  // Without a challenge and nonce the launch must not lead to a callback.
  EXPECT_FALSE(follow_sign_in(svc_, svc_.base_url() + "/launch?state=st-9").has_value());
}

TEST_F(OpenIdProviderTest, RefreshRenewsAccessAndIdTokenUntilRevoked) {
  // Tokens are made directly, so this test depends on neither the authorize page nor a code.
  TokenSet minted = provider_->mint_tokens();
  auto refresh = [&](const std::string& token) {
    return token_request({{"grant_type", "refresh_token"}, {"client_id", std::string(k_client)}, {"refresh_token", token}});
  };
  CurlResult renewed = refresh(minted.refresh_token);
  ASSERT_EQ(renewed.status, 200) << renewed.body;
  auto reply = nlohmann::json::parse(renewed.body);
  // No replacement is issued, so a client has to keep the refresh token it already holds.
  EXPECT_FALSE(reply.contains("refresh_token"));
  EXPECT_NE(reply["access_token"], minted.access_token);
  EXPECT_EQ(reply["expires_in"], 3600);
  auto claims = jwt_payload(reply["id_token"]);
  EXPECT_EQ(claims["sub"], DevUser{}.sub);
  // The nonce ties an ID token to one authorize request, and a refresh has none.
  EXPECT_FALSE(claims.contains("nonce"));

  // The same refresh token keeps working until it is revoked.
  EXPECT_EQ(refresh(minted.refresh_token).status, 200);
  provider_->revoke_refresh_tokens();
  CurlResult revoked = refresh(minted.refresh_token);
  EXPECT_EQ(revoked.status, 400);
  EXPECT_EQ(error_of(revoked), "invalid_grant");
  // A token the provider never issued gets the same error as a revoked one.
  EXPECT_EQ(error_of(refresh("rt-unknown")), "invalid_grant");
}

TEST_F(OpenIdProviderTest, ANewUserSignsInWithItsOwnSubject) {
  DevUser other{.sub = "sub-2", .email = "", .given_name = "Kai", .family_name = "Other"};
  // Must precede sign_in(), so that the code is issued for this user.
  provider_->set_user(other);
  CurlResult result = exchange(sign_in());
  ASSERT_EQ(result.status, 200);
  auto claims = jwt_payload(nlohmann::json::parse(result.body)["id_token"]);
  EXPECT_EQ(claims["sub"], "sub-2");
  EXPECT_EQ(claims["given_name"], "Kai");
}

// Stands outside the fixture because it needs the provider installed with sign_in_page on, where a
// person's decision is posted before any redirect happens.
TEST(OpenIdProviderPage, DeveloperSignsInOnAPage) {
  FakeService svc;
  ASSERT_TRUE(svc.start({.tls = true}).has_value());
  OpenIdProvider::Options options;
  options.sign_in_page = true;
  auto provider = OpenIdProvider::install(svc, options);
  std::string url = svc.base_url() + "/launch?state=s&challenge=" + OpenIdProvider::s256_challenge(k_verifier);

  // Loads the page anew on each call and cuts the request id out of its form, giving a fresh
  // request to decide on.
  auto request_id = [&]() {
    CurlResult page = perform({.url = url, .ca_file = svc.ca_file()});
    EXPECT_EQ(page.status, 200);
    EXPECT_NE(page.body.find("Dana Developer"), std::string::npos);
    const std::string marker = "name=\"request\" value=\"";
    auto at = page.body.find(marker);
    EXPECT_NE(at, std::string::npos);
    // Moves past the 22-character marker so that the next quote found is the closing one: with the
    // marker at 0 and the value r1, that quote is at 24 and substr(22, 2) gives "r1".
    at += marker.size();
    return page.body.substr(at, page.body.find('"', at) - at);
  };
  // Both values go into the form body unescaped, so they must contain no reserved characters.
  auto decide = [&](const std::string& id, const std::string& decision) {
    return perform({.method = "POST",
                    .url = svc.base_url() + "/oauth2/authorize/decision",
                    .headers = {"Content-Type: application/x-www-form-urlencoded"},
                    .body = "request=" + id + "&decision=" + decision,
                    .ca_file = svc.ca_file()});
  };

  std::string id = request_id();
  CurlResult allowed = decide(id, "allow");
  // The redirect is inspected and not followed, as its target is an app scheme that HTTP cannot
  // fetch.
  EXPECT_EQ(allowed.status, 303);
  auto location = allowed.headers.find("location");
  ASSERT_NE(location, allowed.headers.end());
  EXPECT_EQ(location->second.rfind("tallowmere-dev://auth?code=", 0), 0u);
  EXPECT_EQ(callback_params(location->second)["state"], "s");
  EXPECT_EQ(decide(id, "allow").status, 400);  // a page signs in once

  // Takes a new id, because the first one was used up by the allowed sign-in.
  CurlResult denied = decide(request_id(), "deny");
  EXPECT_EQ(denied.status, 303);
  EXPECT_EQ(callback_params(denied.headers.find("location")->second)["error"], "access_denied");
}

}  // namespace
}  // namespace tallowmere::test
