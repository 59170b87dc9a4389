/*
 * Runs a browser sign-in in two halves joined by the client's single PendingHandoff. start_login
 * parks the state, nonce, verifier and start time there and hands back a URL;
 * exchange_oauth_callback takes them out again when the browser returns. State ties the callback
 * to the attempt, the verifier ties the code redemption to it, and the nonce ties the ID token to
 * it. Tokens reach the store after all three have been used. A separate check compares the
 * desktop's registered scheme handler with the running executable.
 */
#include "backend/sign_in.h"

#include <filesystem>

#include <fmt/format.h>

#include "platform/scheme_handler.h"
#include "util/crypto.h"
#include "util/log.h"
#include "util/rng.h"
#include "util/text.h"
#include "util/url.h"

namespace tallowmere::backend {

namespace {

constexpr std::string_view k_target = "auth";

// A clock before 1970 gives 0, since casting a negative value to unsigned would produce a huge
// time and upset the age arithmetic.
std::uint64_t now_seconds(const BackendClient& client) {
  const std::int64_t now = client.clock->unix_seconds();
  return now < 0 ? 0 : static_cast<std::uint64_t>(now);
}

// Accepts both slash kinds; a path ending in a slash gives an empty name, which the caller has to
// rule out.
std::string_view file_name_of(std::string_view path) {
  const auto slash = path.find_last_of("/\\");
  return slash == std::string_view::npos ? path : path.substr(slash + 1);
}

struct CallbackParams {
  std::optional<std::string> code;
  std::optional<std::string> state;
  std::optional<std::string> error;
};

// Pairs split at "&", then at the first "="; names and values form-decoded;
// a later pair of the same name replaces an earlier one.
CallbackParams callback_params(std::string_view query) {
  CallbackParams out;
  std::size_t start = 0;
  // The bound includes size() because a trailing "&" leaves start exactly there; that last empty
  // pair is skipped and the loop ends.
  while (start <= query.size()) {
    const auto amp = query.find('&', start);
    const std::string_view pair =
        query.substr(start, amp == std::string_view::npos ? std::string_view::npos : amp - start);
    if (!pair.empty()) {
      const auto eq = pair.find('=');
      // Without "=", eq is npos and substr takes the whole pair as the name. So "code" alone sets
      // an empty value, which still counts as present.
      const std::string name = form_decode(pair.substr(0, eq));
      std::string value = eq == std::string_view::npos ? std::string() : form_decode(pair.substr(eq + 1));
      if (name == "code") out.code = std::move(value);
      else if (name == "state") out.state = std::move(value);
      else if (name == "error") out.error = std::move(value);
    }
    if (amp == std::string_view::npos) break;
    start = amp + 1;
  }
  return out;
}

struct TokenResponse {
  std::string access_token;
  std::string id_token;
  std::optional<std::string> refresh_token;
  std::uint64_t expires_in = 0;
};

// Trades the code for tokens at the token endpoint. Transport failures, non-2xx statuses and
// unusable replies each map to their own BackendError kind, which the caller turns into text.
std::expected<TokenResponse, BackendError> redeem_code(BackendClient& client, std::string_view code,
                                                       std::string_view verifier) {
  HttpRequest request = http_request(Method::Post, fmt::format("https://{}/oauth2/token", client.config.auth_domain));
  request.header("Content-Type", "application/x-www-form-urlencoded");
  // OAuth wants the redirect_uri here to equal the one in the authorize request, so both are read
  // from the same config field. The verifier is sent in clear now, letting the server hash it and
  // compare it with the earlier challenge.
  request.body = form_encode({{"grant_type", "authorization_code"},
                              {"client_id", client.config.oauth_client_id},
                              {"code", code},
                              {"redirect_uri", client.config.oauth_redirect_uri},
                              {"code_verifier", verifier}});
  // The code is single-use and bound to our verifier: sent once, on a
  // connection of its own so that libcurl cannot repeat it either.
  request.fresh_connection = true;
  auto sent = client.http->send(request);
  if (!sent) return std::unexpected(BackendError::from_transport(std::move(sent.error())));
  // The error keeps the reply's text when it could be read; a body that failed to arrive is left
  // out and does not hide the status.
  if (sent->status < 200 || sent->status > 299) {
    std::optional<std::string> body;
    if (sent->body) body = std::move(*sent->body);
    return std::unexpected(BackendError::http(sent->status, std::move(body)));
  }
  // The body is itself an expected value: a good status can still come with a body that could not
  // be read, reported as a decode error.
  if (!sent->body) return std::unexpected(BackendError::decode(sent->body.error().to_string()));
  auto parsed = json::parse_strict(*sent->body);
  if (!parsed) return std::unexpected(BackendError::decode(std::move(parsed.error())));
  // The reader gathers failures across the reads, so the fields are filled first and ok() is asked
  // once before any of them is used.
  json::RecordReader reader(*parsed);
  TokenResponse tokens;
  tokens.access_token = reader.required<std::string>("access_token");
  tokens.id_token = reader.required<std::string>("id_token");
  tokens.refresh_token = reader.optional<std::string>("refresh_token");
  tokens.expires_in = reader.required<std::uint64_t>("expires_in");
  if (!reader.ok()) return std::unexpected(BackendError::decode(reader.error()));
  return tokens;
}

}  // namespace

std::pair<std::shared_ptr<LoginWaiter>, LoginReceiver> make_login_channel() {
  return OneShot<LoginOutcome>::make<LoginWaiter>();
}

std::string random_url_token(std::size_t n) { return base64url_encode(std::span<const std::uint8_t>(system_rng()->bytes(n))); }

std::string redirect_scheme(std::string_view redirect_uri) {
  const auto sep = redirect_uri.find("://");
  std::string_view scheme = sep == std::string_view::npos ? redirect_uri : redirect_uri.substr(0, sep);
  return scheme.empty() ? std::string("tallowmere") : std::string(scheme);
}

// The digest is 32 bytes, so the unpadded result is 43 characters long.
std::string pkce_challenge(std::string_view verifier) {
  const Sha256Digest digest = sha256(verifier);
  return base64url_encode(std::span<const std::uint8_t>(digest.data(), digest.size()));
}

std::expected<std::string, BackendError> start_login(BackendClient& client, bool native) {
  // 48 random bytes become 64 base64url characters, inside the 43 to 128 that PKCE allows for a
  // verifier. The 16-byte state and nonce become 22 characters each.
  const std::string verifier = random_url_token(48);
  const std::string challenge = pkce_challenge(verifier);
  const std::string state = random_url_token(16);
  const std::string nonce = random_url_token(16);
  const BackendConfig& config = client.config;
  auto q = [](std::string_view value) { return percent_encode_query_component(value); };

  std::string url;
  if (native) {
    if (config.auth_domain.empty() || config.oauth_client_id.empty()) {
      // Returning before set_pending_handoff means a refused start leaves an earlier attempt in
      // place.
      return std::unexpected(BackendError::not_configured());
    }
    url = fmt::format(
        "https://{}/oauth2/authorize?client_id={}&response_type={}&scope={}&redirect_uri={}&code_challenge={}"
        "&code_challenge_method={}&state={}&nonce={}",
        config.auth_domain, q(config.oauth_client_id), q("code"), q("openid email profile"),
        q(config.oauth_redirect_uri), q(challenge), q("S256"), q(state), q(nonce));
  } else {
    if (config.web_base.empty()) return std::unexpected(BackendError::not_configured());
    std::string_view base = config.web_base;
    // Takes off one trailing slash so that the path does not begin with "//launch".
    if (base.ends_with('/')) base.remove_suffix(1);
    // The page is given the challenge and not the verifier, which stays in the handoff until the
    // code is redeemed.
    url = fmt::format("{}/launch?state={}&challenge={}&nonce={}", base, q(state), q(challenge), q(nonce));
  }
  // Parked before the URL is handed out, so a quick callback finds its attempt. The start time
  // recorded here is what the timeout is measured from.
  client.set_pending_handoff(PendingHandoff{state, nonce, verifier, now_seconds(client)});
  return url;
}

bool scheme_handler_is_ours(std::string_view command, std::string_view executable) {
  std::string_view text = trim_white_space(command);
  std::string_view program;
  if (text.starts_with('"')) {
    // Quotes allow a program path with spaces. If the closing quote is absent, the whole rest
    // counts as the program.
    text.remove_prefix(1);
    const auto quote = text.find('"');
    program = quote == std::string_view::npos ? text : text.substr(0, quote);
  } else {
    // An unquoted command ends at the first blank: "/opt/app/demo %u" gives "/opt/app/demo".
    const auto space = text.find_first_of(" \t\r\n");
    program = space == std::string_view::npos ? text : text.substr(0, space);
  }
  if (equals_ignoring_ascii_case(program, executable)) return true;
  // Falling back to the file name accepts a bare command name or another install folder: "demo"
  // matches "/opt/app/demo". The emptiness tests keep two paths that end in a slash from matching
  // each other.
  const std::string_view a = file_name_of(program);
  const std::string_view b = file_name_of(executable);
  return !a.empty() && !b.empty() && equals_ignoring_ascii_case(a, b);
}

void check_scheme_registration(const BackendConfig& config) {
  const std::string scheme = redirect_scheme(config.oauth_redirect_uri);
  auto handler = platform::default_scheme_handler(scheme);
  if (!handler || trim_white_space(*handler).empty()) return;
  std::error_code ec;
  // On Linux this link names the running executable. The error_code overload turns a failed read
  // into a skipped check instead of an exception.
  const auto executable = std::filesystem::read_symlink("/proc/self/exe", ec);
  if (ec || executable.empty()) return;
  if (scheme_handler_is_ours(*handler, executable.string())) return;
  log::warn("tallowmere_lib::backend::auth",
            "tallowmere:// URL scheme appears registered to another app — web sign-in callback may be intercepted; "
            "re-launching Tallowmere normally re-claims it",
            {{"handler", *handler}});
}

std::expected<void, std::string> check_id_token_nonce(const json::Json& claims, std::string_view expected_nonce) {
  auto nonce = claims.find("nonce");
  // Absent, non-string and different nonces share one message; the type is tested before the
  // string reference is taken.
  if (nonce == claims.end() || !nonce->is_string() || nonce->get_ref<const std::string&>() != expected_nonce) {
    return std::unexpected(std::string("nonce missing or mismatched in id_token"));
  }
  return {};
}

LoginOutcome exchange_oauth_callback(BackendClient& client, std::string_view callback_url,
                                     const AccountChangedSink& account_changed) {
  auto fail = [](BackendError error) -> LoginOutcome { return std::unexpected(backend_error_to_string(error)); };
  auto oauth = [&](std::string message) { return fail(BackendError::oauth(std::move(message))); };

  // Read before store_tokens can replace it, as the comparison at the end needs the old account.
  const auto previous_account = read_secret(*client.store, "account_id");
  auto url = parse_url(callback_url);
  if (!url) return oauth(fmt::format("bad callback url: {}", url.error()));
  // Refusals up to this point come before the handoff is taken, so an unrelated URL does not use
  // up the waiting attempt.
  if (url->scheme != redirect_scheme(client.config.oauth_redirect_uri) || url->host != "auth") {
    return oauth("wrong scheme/host");
  }
  const CallbackParams params = callback_params(url->query.value_or(""));

  // From here on the attempt is used up, whatever the outcome: a callback
  // can never be replayed against it.
  std::optional<PendingHandoff> handoff = client.take_pending_handoff();
  // Looked at before the code, because a provider's error callback carries no code and would
  // otherwise be reported as incomplete.
  if (params.error) return oauth(fmt::format("sign-in required: {}", *params.error));
  if (!params.code || !params.state) return oauth("callback missing code or state");
  if (!handoff) return oauth("no pending handoff");
  if (*params.state != handoff->state) return oauth("state mismatch");
  const std::uint64_t now = now_seconds(client);
  // A clock set back since the start gives age 0 instead of wrapping around. Started at 1000, a
  // callback at 1300 has age 300 and passes; at 1301 it is refused.
  const std::uint64_t age = now > handoff->started_at ? now - handoff->started_at : 0;
  if (age > k_sign_in_timeout_s) return oauth("callback arrived after timeout");

  auto tokens = redeem_code(client, *params.code, handoff->code_verifier);
  if (!tokens) return fail(std::move(tokens.error()));
  auto claims = decode_jwt_payload(tokens->id_token);
  if (!claims) return oauth(fmt::format("id_token decode: {}", claims.error()));
  // Must stay ahead of store_tokens: a token from some other sign-in would otherwise replace the
  // stored ones before being rejected.
  if (auto nonce = check_id_token_nonce(*claims, handoff->nonce); !nonce) return oauth(nonce.error());

  store_tokens(client, tokens->access_token, tokens->id_token, tokens->refresh_token, tokens->expires_in);
  const auto account = read_secret(*client.store, "account_id");
  // Signing in again to the same account makes no call, and an empty sink is allowed.
  if (account != previous_account && account_changed) account_changed(account);
  return id_token_claims(*client.store);
}

}  // namespace tallowmere::backend
