// The OpenID Connect provider of the fake service: the sign-in domain's
// "/oauth2/authorize" and "/oauth2/token", and the web base's hosted sign-in
// page "/launch".
//
// Sign-in is the authorization-code flow with PKCE (S256 only, checked for
// real) and a nonce. Codes are single-use and bound to the client id, the
// redirect URI and the challenge of their request. ID tokens are unsigned
// but well-formed JWTs carrying iss, sub, aud, email, given_name,
// family_name, name, nonce (sign-in only), iat and exp. The refresh-token
// grant returns a new access and ID token and no new refresh token.
//
// In tests the authorize and launch pages redirect at once to
// "<redirect_uri>?code=…&state=…" (or "?error=…&state=…"); follow_sign_in
// plays the browser. The development service shows a small page instead on
// which the developer signs in.
//
// Errors of the token endpoint are HTTP 400 with {"error": "<code>",
// "error_description": "<text>"} and the codes of OAuth 2.0:
// invalid_request, invalid_client, invalid_grant, unsupported_grant_type.
#pragma once

#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "support/fake_service.h"
#include "support/routes.h"

namespace tallowmere::test {

struct DevUser {
  std::string sub = "3f0c6a52-8d7e-4b19-a2c4-5e9d1b7f0a63";
  std::string email = "dana.developer@example.com";
  std::string given_name = "Dana";
  std::string family_name = "Developer";
};

struct TokenSet {
  std::string access_token;
  std::string id_token;
  std::string refresh_token;
  std::uint64_t expires_in = 0;
};

class OpenIdProvider {
 public:
  struct Options {
    // The client id the provider knows; empty accepts any (each code stays
    // bound to the client id of its own request).
    std::string client_id;
    // Redirect URIs a sign-in may return to.
    std::vector<std::string> redirect_uris = {"tallowmere://auth", "tallowmere-dev://auth"};
    // Where the hosted page "/launch" returns to (it is not told).
    std::string launch_redirect_uri = "tallowmere-dev://auth";
    std::uint64_t expires_in = 3600;
    // Show a sign-in page for a person instead of redirecting at once.
    bool sign_in_page = false;
    DevUser user;
  };

  // Registers the provider's routes on svc. The issuer ("iss") is the
  // service's base URL.
  static std::shared_ptr<OpenIdProvider> install(FakeService& svc, Options options);
  static std::shared_ptr<OpenIdProvider> install(FakeService& svc) { return install(svc, Options{}); }

  // The user whom later sign-ins sign in.
  void set_user(DevUser user);
  // Later sign-ins are refused: the redirect carries error=<error> and the
  // request's state. An empty text accepts sign-ins again.
  void refuse_sign_ins(std::string error);
  // Refresh tokens issued so far stop working: a refresh with one of them
  // is answered 400 invalid_grant.
  void revoke_refresh_tokens();

  // A token set as a sign-in of the current user would issue it, for tests
  // that start signed in.
  TokenSet mint_tokens(std::optional<std::string> nonce = std::nullopt);
  // The user's subject for an access or ID token this provider issued and
  // that has not expired.
  std::optional<std::string> subject_of(std::string_view bearer) const;
  // Codes handed out and not yet redeemed.
  std::size_t outstanding_codes() const;

  // An unsigned, well-formed JWT with these claims ("alg": "none").
  static std::string make_id_token(const nlohmann::json& claims);
  // base64url of the SHA-256 of the verifier: the S256 code challenge.
  static std::string s256_challenge(std::string_view verifier);

  class State;
  explicit OpenIdProvider(std::shared_ptr<State> state) : state_(std::move(state)) {}

 private:
  std::shared_ptr<State> state_;
};

// Plays the browser for one sign-in page of the fake service (trusting its
// test authority): GETs the URL and returns the Location it redirects to,
// which is the callback URL the URL scheme handler would receive. On the
// development service's page for a person it presses "Sign in" first.
// Fails with a message when the page does not redirect.
std::expected<std::string, std::string> follow_sign_in(const FakeService& svc, const std::string& url);

// The route family for install_route_families.
void install_auth_routes(RouteWorld& world);

}  // namespace tallowmere::test
