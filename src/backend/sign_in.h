// Browser sign-in: the authorization-code flow with PKCE (S256) and an
// OpenID Connect nonce, returning through the program's URL scheme.
//
// start_login draws the verifier, state and nonce, builds the URL to open
// (the provider's authorize page, or the hosted "/launch" page of the web
// base) and keeps the attempt as the client's PendingHandoff. The browser
// comes back with "<scheme>://auth?code=…&state=…"; exchange_oauth_callback
// checks that callback against the attempt, trades the code for tokens,
// checks the ID token's nonce, stores the tokens and reports an account
// change. Nothing is stored unless every check passed.
#pragma once

#include <cstddef>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "backend/auth.h"
#include "backend/mod.h"
#include "backend/one_shot.h"
#include "util/json.h"

namespace tallowmere::backend {

// How long a sign-in attempt may take, from opening the browser.
inline constexpr std::uint64_t k_sign_in_timeout_s = 300;

// The signed-in user (absent when the new ID token yields none), or the
// failure text.
using LoginOutcome = std::expected<std::optional<IdTokenClaims>, std::string>;

// The sending end of a parked sign-in. Dropping it tells the waiting login
// that it was superseded.
class LoginWaiter final : public OneShot<LoginOutcome>::Sender {
 public:
  using OneShot<LoginOutcome>::Sender::Sender;
};
using LoginReceiver = OneShot<LoginOutcome>::Receiver;
using LoginWait = OneShot<LoginOutcome>::Result;
std::pair<std::shared_ptr<LoginWaiter>, LoginReceiver> make_login_channel();

// n bytes from the system's secure generator, base64url without padding.
std::string random_url_token(std::size_t n);

// The redirect URI's part before "://" (the whole URI without one); empty
// gives "tallowmere".
std::string redirect_scheme(std::string_view redirect_uri);

// base64url (unpadded) of the SHA-256 of the verifier's characters.
std::string pkce_challenge(std::string_view verifier);

// Draws verifier, state and nonce, stores the new PendingHandoff (replacing
// any earlier one) and returns the URL to open. NotConfigured (nothing
// stored) when the native flow lacks the sign-in domain or client id, or the
// hosted flow lacks the web base.
std::expected<std::string, BackendError> start_login(BackendClient& client, bool native);

// Whether the handler command registered for our scheme (a desktop entry's
// Exec line, or any command line) starts this program: its first word, or
// its leading quoted text, equals `executable` ignoring ASCII case, or has
// the same non-empty file name ignoring ASCII case.
bool scheme_handler_is_ours(std::string_view command, std::string_view executable);

// Logs a warning when the desktop's default handler of the redirect URI's
// scheme is another program. Skipped when either side cannot be read.
void check_scheme_registration(const BackendConfig& config);

// Told the new account id (or none) after a sign-in changed it.
using AccountChangedSink = std::function<void(const std::optional<std::string>& account_id)>;

// Completes a sign-in from the callback URL: every failure is "oauth: …"
// (or the text of the token endpoint's Http/Transport/Decode error) and
// leaves the stored tokens as they were.
LoginOutcome exchange_oauth_callback(BackendClient& client, std::string_view callback_url,
                                     const AccountChangedSink& account_changed);

// The checks of the ID token's nonce.
std::expected<void, std::string> check_id_token_nonce(const json::Json& claims, std::string_view expected_nonce);

}  // namespace tallowmere::backend
