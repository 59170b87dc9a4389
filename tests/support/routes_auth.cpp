/*
 * Plays an OpenID Connect provider for the fake service, from the sign-in request through a
 * one-time code to tokens. A request enters at the authorize or launch route, waits under a random
 * id if a page is shown, and becomes a code that travels back in a redirect. The token route
 * trades that code, or later a refresh token, for new tokens. The route handlers and the
 * OpenIdProvider object share one State, whose mutex guards what changes after installation. At
 * the end, a small curl client walks the same path as a browser and hands back the callback URL.
 */
#include "support/routes_auth.h"

#include <chrono>
#include <curl/curl.h>
#include <map>
#include <mutex>

#include "util/crypto.h"
#include "util/rng.h"
#include "util/url.h"

namespace tallowmere::test {
namespace {

using Clock = std::chrono::system_clock;

// An authorization code lives this long, as at common providers.
constexpr auto k_code_lifetime = std::chrono::minutes{5};

// The base64url text needs no escaping in URLs, forms or HTML. 24 bytes come out as 32 characters.
std::string random_token(std::size_t bytes) { return base64url_encode(std::span<const std::uint8_t>(system_rng()->bytes(bytes))); }

// Drops the fraction of a second, since the token claims carry whole seconds: 1000.9 s becomes
// 1000.
std::int64_t unix_seconds(Clock::time_point t) {
  return std::chrono::duration_cast<std::chrono::seconds>(t.time_since_epoch()).count();
}

// Each input character is looked at once, so an inserted "&" is not escaped again: a&"b" becomes
// a&amp;&quot;b&quot;. Both kinds of quote are covered, which makes the result fit for attribute
// values as well as text.
std::string html_escape(std::string_view text) {
  std::string out;
  for (char c : text) {
    switch (c) {
      case '&': out += "&amp;"; break;
      case '<': out += "&lt;"; break;
      case '>': out += "&gt;"; break;
      case '"': out += "&quot;"; break;
      case '\'': out += "&#39;"; break;
      default: out += c;
    }
  }
  return out;
}

// "<redirect_uri>?name=value&..." with the values percent-encoded.
std::string callback_url(const std::string& redirect_uri, const std::vector<std::pair<std::string, std::string>>& params) {
  std::string url = redirect_uri;
  char separator = redirect_uri.find('?') == std::string::npos ? '?' : '&';
  for (const auto& [name, value] : params) {
    url += separator;
    url += name + "=" + percent_encode_query_component(value);
    separator = '&';
  }
  return url;
}

// The body repeats the target as a link for a reader that does not follow the header. There the
// location must be HTML-escaped, while the header takes it as it is.
Reply redirect(const std::string& location, int status = 302) {
  Reply r = Reply::text(status, "<!doctype html><a href=\"" + html_escape(location) + "\">Continue</a>\n",
                        "text/html; charset=utf-8");
  r.with_header("Location", location);
  r.with_header("Cache-Control", "no-store");
  return r;
}

Reply oauth_error(std::string code, std::string description, int status = 400) {
  return Reply::json(status, {{"error", std::move(code)}, {"error_description", std::move(description)}})
      .with_header("Cache-Control", "no-store");
}

// A PKCE verifier is 43 to 128 characters of the unreserved set.
bool valid_verifier(std::string_view v) {
  if (v.size() < 43 || v.size() > 128) return false;
  for (char c : v) {
    bool ok = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == '.' ||
              c == '_' || c == '~';
    if (!ok) return false;
  }
  return true;
}

}  // namespace

// What one sign-in request asked for, kept from the authorize (or launch)
// page to the code exchange.
struct SignInRequest {
  std::string client_id;  // empty: the provider accepts any client id at the exchange
  // Compared character for character with the redirect_uri that the code exchange sends.
  std::string redirect_uri;
  // The S256 challenge, 43 characters long; authorize and launch reject other lengths before a
  // request is kept.
  std::string challenge;
  // Handed back unchanged in the redirect so that the app can match the answer to its request;
  // when empty, the parameter is left out.
  std::string state;
  // Ends up as the nonce claim of the ID token. Absent means no claim, whereas an empty value
  // would still produce one.
  std::optional<std::string> nonce;
};

// Holds the provider's data and the route bodies. The mutex is not recursive: issue() expects it
// to be held, while finish_sign_in() and sign_in_page() take it themselves and must be called
// without it.
class OpenIdProvider::State {
 public:
  // Keeps a copy of the user, so a later set_user does not change whose tokens this code buys.
  struct Code {
    SignInRequest request;
    DevUser user;
    Clock::time_point issued;
  };
  // The client id is the audience the first tokens were issued for; a refresh must name the same
  // one.
  struct Refresh {
    std::string client_id;
    DevUser user;
    bool revoked = false;
  };
  // Entries are not removed when they expire; subject_of compares the time on each lookup.
  struct Live {
    std::string sub;
    Clock::time_point expires;
  };

  // After installation only the user member changes, so that one needs the mutex; the other
  // options are read without it.
  Options options;
  // Goes into the iss claim; set once by install.
  std::string issuer;
  mutable std::mutex mutex;
  // The OAuth error code to answer sign-ins with; empty means sign-ins are accepted.
  std::string refused;
  std::map<std::string, Code, std::less<>> codes;
  std::map<std::string, Refresh, std::less<>> refresh_tokens;
  std::map<std::string, Live, std::less<>> live_tokens;          // access and ID tokens
  std::map<std::string, SignInRequest, std::less<>> waiting;     // sign-in pages shown, by id

  // Issues access and ID token for the user; the caller holds the mutex.
  TokenSet issue(const DevUser& user, const std::string& audience, const std::optional<std::string>& nonce,
                 bool with_refresh) {
    // One reading of the clock serves all the times, so exp minus iat is exactly expires_in:
    // issued at 1000 with 3600 seconds to live, the token says 4600.
    auto now = Clock::now();
    auto expires = now + std::chrono::seconds{options.expires_in};
    nlohmann::json claims = {
        {"iss", issuer},
        {"sub", user.sub},
        {"aud", audience},
        {"token_use", "id"},
        {"email", user.email},
        {"email_verified", true},
        {"given_name", user.given_name},
        {"family_name", user.family_name},
        {"name", user.given_name + " " + user.family_name},
        {"auth_time", unix_seconds(now)},
        {"iat", unix_seconds(now)},
        {"exp", unix_seconds(expires)},
    };
    // A refresh passes no nonce, and its ID token then lacks the claim altogether.
    if (nonce) claims["nonce"] = *nonce;
    TokenSet set;
    set.access_token = "at-" + random_token(24);
    set.id_token = make_id_token(claims);
    set.expires_in = options.expires_in;
    live_tokens[set.access_token] = {user.sub, expires};
    // The ID token is registered too, so either token works as a bearer. Unsigned tokens with
    // equal claims have equal text, so two issued in the same second for one user, audience and
    // nonce share this entry, and the later one renews it.
    live_tokens[set.id_token] = {user.sub, expires};
    // Without this, refresh_token stays empty in the returned set and no new refresh entry is
    // made.
    if (with_refresh) {
      set.refresh_token = "rt-" + random_token(32);
      refresh_tokens[set.refresh_token] = {audience, user, false};
    }
    return set;
  }

  // Hands out a code for the request, or the refusal, as the redirect back.
  Reply finish_sign_in(const SignInRequest& request) {
    // Held to the end, so the refusal, the user and the new code belong to one consistent state.
    std::lock_guard lock(mutex);
    if (!refused.empty()) {
      std::vector<std::pair<std::string, std::string>> params = {{"error", refused}};
      if (!request.state.empty()) params.emplace_back("state", request.state);
      return redirect(callback_url(request.redirect_uri, params));
    }
    std::string code = random_token(24);
    // The user is copied at this moment, which with a sign-in page is when the button is pressed,
    // not when the page was shown.
    codes[code] = {request, options.user, Clock::now()};
    std::vector<std::pair<std::string, std::string>> params = {{"code", code}};
    if (!request.state.empty()) params.emplace_back("state", request.state);
    return redirect(callback_url(request.redirect_uri, params));
  }

  // The page on which the developer signs in.
  Reply sign_in_page(const SignInRequest& request) {
    // The form carries only this id. The request itself stays in the waiting map until decision()
    // takes it out.
    std::string id = random_token(16);
    DevUser user;
    {
      // The lock covers just the shared data; the page is built from the copied user after it is
      // released.
      std::lock_guard lock(mutex);
      waiting[id] = request;
      user = options.user;
    }
    std::string page =
        "<!doctype html>\n<html lang=\"en\"><head><meta charset=\"utf-8\">"
        "<title>Tallowmere development sign-in</title>"
        "<style>body{font-family:sans-serif;max-width:28em;margin:4em auto}button{font-size:1.1em;margin:.3em}</style>"
        "</head><body>\n<h1>Development sign-in</h1>\n<p>This is the local development service. Sign in as <b>" +
        html_escape(user.given_name + " " + user.family_name) + "</b> (" + html_escape(user.email) +
        ")?</p>\n<form method=\"post\" action=\"/oauth2/authorize/decision\">"
        "<input type=\"hidden\" name=\"request\" value=\"" + html_escape(id) + "\">"
        "<button name=\"decision\" value=\"allow\">Sign in</button>"
        "<button name=\"decision\" value=\"deny\">Cancel</button></form>\n</body></html>\n";
    return Reply::text(200, page, "text/html; charset=utf-8").with_header("Cache-Control", "no-store");
  }

  // Where authorize and launch meet. Either way a code comes from finish_sign_in, at once or after
  // the page's form is posted. Must be called without the mutex, as both branches lock it.
  Reply start(const SignInRequest& request) {
    return options.sign_in_page ? sign_in_page(request) : finish_sign_in(request);
  }

  bool redirect_allowed(const std::string& uri) const {
    for (const auto& allowed : options.redirect_uris) {
      if (allowed == uri) return true;
    }
    return false;
  }

  // The order of checks matters: client and redirect URI come first and fail with a plain 400,
  // because later errors are sent to that very redirect URI.
  Reply authorize(const RecordedRequest& r) {
    // A missing parameter reads as empty text, so the checks below treat both alike. The nonce is
    // read without this helper to keep the difference.
    auto param = [&](std::string_view name) { return r.query_param(name).value_or(""); };
    const std::string client_id = param("client_id");
    const std::string redirect_uri = param("redirect_uri");
    // Without a known client and a registered redirect URI there is nowhere
    // safe to send an error: say so on the page (no open redirect).
    if (client_id.empty() || (!options.client_id.empty() && client_id != options.client_id)) {
      return Reply::text(400, "unknown client_id\n");
    }
    if (!redirect_allowed(redirect_uri)) return Reply::text(400, "redirect_uri is not registered\n");

    SignInRequest request{client_id, redirect_uri, param("code_challenge"), param("state"), r.query_param("nonce")};
    auto fail = [&](std::string error) {
      std::vector<std::pair<std::string, std::string>> params = {{"error", std::move(error)}};
      if (!request.state.empty()) params.emplace_back("state", request.state);
      return redirect(callback_url(redirect_uri, params));
    };
    if (param("response_type") != "code") return fail("unsupported_response_type");
    // A SHA-256 digest has 256 bits, and at 6 bits a character base64url without padding needs 43
    // characters. A shorter or longer challenge could not match any verifier later.
    if (param("code_challenge_method") != "S256" || request.challenge.size() != 43) return fail("invalid_request");
    // Spaces at both ends let the search find whole words only: "email openid" becomes " email
    // openid " and matches, while "openidx" does not.
    std::string scope = " " + param("scope") + " ";
    if (scope.find(" openid ") == std::string::npos) return fail("invalid_scope");
    return start(request);
  }

  // The link brings only state, challenge and an optional nonce; client id and return address come
  // from the options. With no redirect address in the request, incomplete links are answered on
  // the page itself.
  Reply launch(const RecordedRequest& r) {
    auto state = r.query_param("state");
    auto challenge = r.query_param("challenge");
    if (!state || state->empty() || !challenge || challenge->size() != 43) {
      return Reply::text(400, "the sign-in link is incomplete\n");
    }
    // If the configured client id is empty, the code is not tied to a client, and exchange_code
    // skips that comparison.
    return start({options.client_id, options.launch_redirect_uri, *challenge, *state, r.query_param("nonce")});
  }

  Reply decision(const RecordedRequest& r) {
    auto form = r.form();
    auto id = form.find("request");
    auto choice = form.find("decision");
    // Copied out under the lock so that the lock can be released before finish_sign_in, which
    // takes the same mutex and would otherwise deadlock.
    std::optional<SignInRequest> request;
    {
      std::lock_guard lock(mutex);
      if (id != form.end()) {
        if (auto it = waiting.find(id->second); it != waiting.end()) {
          request = it->second;
          // Either button uses up the id, so posting the form a second time gets the 400 below.
          waiting.erase(it);
        }
      }
    }
    if (!request) return Reply::text(400, "this sign-in page has expired; start again from the app\n");
    // Anything but "allow", including a missing field, counts as a cancel.
    if (choice == form.end() || choice->second != "allow") {
      std::vector<std::pair<std::string, std::string>> params = {{"error", "access_denied"}};
      if (!request->state.empty()) params.emplace_back("state", request->state);
      return redirect(callback_url(request->redirect_uri, params), 303);
    }
    Reply reply = finish_sign_in(*request);
    reply.status = 303;  // after a form POST the browser must GET the callback
    return reply;
  }

  Reply token(const RecordedRequest& r) {
    auto content_type = r.header("Content-Type").value_or("");
    // Tests only the start of the header, so a suffix such as "; charset=utf-8" is accepted.
    if (content_type.rfind("application/x-www-form-urlencoded", 0) != 0) {
      return oauth_error("invalid_request", "the body must be application/x-www-form-urlencoded");
    }
    auto form = r.form();
    // Keeps an absent field apart from an empty one, which the grant handlers rely on to report
    // missing parameters.
    auto field = [&](std::string_view name) -> std::optional<std::string> {
      auto it = form.find(name);
      if (it == form.end()) return std::nullopt;
      return it->second;
    };
    auto grant = field("grant_type");
    auto client_id = field("client_id");
    if (!client_id || client_id->empty()) return oauth_error("invalid_client", "client_id is missing");
    if (!options.client_id.empty() && *client_id != options.client_id) {
      return oauth_error("invalid_client", "unknown client_id");
    }
    // An absent grant_type equals neither text and falls through to unsupported_grant_type.
    if (grant == "authorization_code") return exchange_code(*client_id, field("code"), field("redirect_uri"), field("code_verifier"));
    if (grant == "refresh_token") return refresh(*client_id, field("refresh_token"));
    return oauth_error("unsupported_grant_type", "grant_type must be authorization_code or refresh_token");
  }

  Reply exchange_code(const std::string& client_id, const std::optional<std::string>& code,
                      const std::optional<std::string>& redirect_uri, const std::optional<std::string>& verifier) {
    if (!code || !redirect_uri || !verifier) {
      return oauth_error("invalid_request", "code, redirect_uri and code_verifier are required");
    }
    // Stays locked through issue(), which requires it. Lookup and removal under one lock also mean
    // that two exchanges racing with the same code cannot both succeed.
    std::lock_guard lock(mutex);
    auto it = codes.find(*code);
    if (it == codes.end()) return oauth_error("invalid_grant", "the code is unknown or was already used");
    // A code is spent by its first use, whether or not the exchange succeeds.
    Code entry = std::move(it->second);
    // The entry was moved out first, because erasing destroys it and the checks below still need
    // it.
    codes.erase(it);
    if (Clock::now() - entry.issued > k_code_lifetime) return oauth_error("invalid_grant", "the code has expired");
    if (!entry.request.client_id.empty() && entry.request.client_id != client_id) {
      return oauth_error("invalid_grant", "the code was issued to another client");
    }
    if (entry.request.redirect_uri != *redirect_uri) {
      return oauth_error("invalid_grant", "redirect_uri differs from the sign-in request");
    }
    // The form check comes first, then the challenge is recomputed from the verifier and compared
    // with the one kept since the sign-in request.
    if (!valid_verifier(*verifier) || s256_challenge(*verifier) != entry.request.challenge) {
      return oauth_error("invalid_grant", "code_verifier does not match the code challenge");
    }
    TokenSet set = issue(entry.user, client_id, entry.request.nonce, true);
    return Reply::json(200, {{"access_token", set.access_token},
                             {"id_token", set.id_token},
                             {"refresh_token", set.refresh_token},
                             {"expires_in", set.expires_in},
                             {"token_type", "Bearer"}})
        .with_header("Cache-Control", "no-store");
  }

  Reply refresh(const std::string& client_id, const std::optional<std::string>& refresh_token) {
    if (!refresh_token) return oauth_error("invalid_request", "refresh_token is required");
    std::lock_guard lock(mutex);
    auto it = refresh_tokens.find(*refresh_token);
    if (it == refresh_tokens.end() || it->second.revoked) {
      return oauth_error("invalid_grant", "the refresh token is unknown or revoked");
    }
    if (it->second.client_id != client_id) return oauth_error("invalid_grant", "the refresh token belongs to another client");
    // No nonce and no new refresh token: the one presented stays valid and can be used again until
    // it is revoked.
    TokenSet set = issue(it->second.user, client_id, std::nullopt, false);
    return Reply::json(200, {{"access_token", set.access_token},
                             {"id_token", set.id_token},
                             {"expires_in", set.expires_in},
                             {"token_type", "Bearer"}})
        .with_header("Cache-Control", "no-store");
  }
};

// Each handler holds a shared pointer to the state, so the routes keep working even if the caller
// drops the returned object.
std::shared_ptr<OpenIdProvider> OpenIdProvider::install(FakeService& svc, Options options) {
  auto state = std::make_shared<State>();
  state->options = std::move(options);
  state->issuer = svc.base_url();
  svc.on("GET", "/oauth2/authorize", [state](const RecordedRequest& r) { return state->authorize(r); });
  svc.on("POST", "/oauth2/authorize/decision", [state](const RecordedRequest& r) { return state->decision(r); });
  svc.on("POST", "/oauth2/token", [state](const RecordedRequest& r) { return state->token(r); });
  svc.on("GET", "/launch", [state](const RecordedRequest& r) { return state->launch(r); });
  return std::make_shared<OpenIdProvider>(state);
}

// Codes and refresh tokens already handed out keep the user they were issued for.
void OpenIdProvider::set_user(DevUser user) {
  std::lock_guard lock(state_->mutex);
  state_->options.user = std::move(user);
}

// Looked at only when a sign-in finishes; outstanding codes, refreshes and mint_tokens are
// unaffected.
void OpenIdProvider::refuse_sign_ins(std::string error) {
  std::lock_guard lock(state_->mutex);
  state_->refused = std::move(error);
}

// Marks the entries present now. Tokens issued afterwards start unrevoked, and access tokens
// already live run on until they expire.
void OpenIdProvider::revoke_refresh_tokens() {
  std::lock_guard lock(state_->mutex);
  for (auto& [token, entry] : state_->refresh_tokens) entry.revoked = true;
}

// Goes straight to issue(), without a code and regardless of any refusal.
TokenSet OpenIdProvider::mint_tokens(std::optional<std::string> nonce) {
  std::lock_guard lock(state_->mutex);
  std::string audience = state_->options.client_id.empty() ? "tallowmere-test-client" : state_->options.client_id;
  return state_->issue(state_->options.user, audience, nonce, true);
}

std::optional<std::string> OpenIdProvider::subject_of(std::string_view bearer) const {
  std::lock_guard lock(state_->mutex);
  auto it = state_->live_tokens.find(bearer);
  // A token is dead from the very instant of its expiry, not just after it.
  if (it == state_->live_tokens.end() || it->second.expires <= Clock::now()) return std::nullopt;
  return it->second.sub;
}

// Includes expired codes that nobody has presented, as only an exchange attempt removes a code.
std::size_t OpenIdProvider::outstanding_codes() const {
  std::lock_guard lock(state_->mutex);
  return state_->codes.size();
}

std::string OpenIdProvider::make_id_token(const nlohmann::json& claims) {
  const nlohmann::json header = {{"alg", "none"}, {"typ", "JWT"}};
  auto part = [](const nlohmann::json& value) {
    // Compact JSON. Invalid UTF-8 in a claim is replaced instead of making dump() throw.
    return base64url_encode(value.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace));
  };
  // "none" tokens carry no signature; a fixed marker keeps every segment
  // non-empty for readers that insist on three parts with content.
  return part(header) + "." + part(claims) + "." + base64url_encode(std::string_view("unsigned"));
}

// Encodes the 32 raw digest bytes, not their hex text, which gives the 43 characters that
// authorize and launch require.
std::string OpenIdProvider::s256_challenge(std::string_view verifier) {
  Sha256Digest digest = sha256(verifier);
  return base64url_encode(std::span<const std::uint8_t>(digest));
}

namespace {

// The code tells whether the transfer itself worked; status remains 0 if no response came, and
// location stays unset unless a header supplied it.
struct PageVisit {
  CURLcode code = CURLE_OK;
  long status = 0;
  std::optional<std::string> location;
  std::string body;
};

// One request as a browser would make it, with the Location header as sent:
// the callback URL has the app's own scheme, which curl would not resolve
// as a redirect.
PageVisit visit(const FakeService& svc, const std::string& url, const std::optional<std::string>& form) {
  PageVisit out;
  CURL* curl = curl_easy_init();
  if (curl == nullptr) {
    out.code = CURLE_FAILED_INIT;
    return out;
  }
  // Whatever host the link names, it is this fake service.
  std::string mapping = "::127.0.0.1:" + std::to_string(svc.port());
  curl_slist* connect_to = curl_slist_append(nullptr, mapping.c_str());
  std::string ca = svc.ca_file().string();
  curl_easy_setopt(curl, CURLOPT_URL, url.c_str());
  curl_easy_setopt(curl, CURLOPT_CONNECT_TO, connect_to);
  if (!ca.empty()) curl_easy_setopt(curl, CURLOPT_CAINFO, ca.c_str());
  // Keeps curl from using signals for timeouts, which would be trouble in a process with several
  // threads.
  curl_easy_setopt(curl, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(curl, CURLOPT_TIMEOUT, 30L);
  // Setting a body also turns the request into a POST; without a form it remains a GET. curl keeps
  // its own copy of the text.
  if (form) curl_easy_setopt(curl, CURLOPT_COPYPOSTFIELDS, form->c_str());
  curl_easy_setopt(curl, CURLOPT_WRITEDATA, &out.body);
  // The plus sign turns the lambda into a plain function pointer, which a variadic call like this
  // needs. Returning any other count than the one received would make curl abort the transfer.
  curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, +[](char* data, size_t size, size_t count, void* user) {
    static_cast<std::string*>(user)->append(data, size * count);
    return size * count;
  });
  curl_easy_setopt(curl, CURLOPT_HEADERDATA, &out.location);
  curl_easy_setopt(curl, CURLOPT_HEADERFUNCTION, +[](char* data, size_t size, size_t count, void* user) {
    std::string_view line(data, size * count);
    constexpr std::string_view name = "location:";
    if (line.size() > name.size()) {
      bool match = true;
      for (std::size_t i = 0; i < name.size() && match; ++i) {
        char c = line[i];
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
        match = c == name[i];
      }
      if (match) {
        std::string_view value = line.substr(name.size());
        while (!value.empty() && value.front() == ' ') value.remove_prefix(1);
        while (!value.empty() && (value.back() == '\r' || value.back() == '\n' || value.back() == ' ')) value.remove_suffix(1);
        *static_cast<std::optional<std::string>*>(user) = std::string(value);
      }
    }
    return size * count;
  });
  out.code = curl_easy_perform(curl);
  curl_easy_getinfo(curl, CURLINFO_RESPONSE_CODE, &out.status);
  curl_easy_cleanup(curl);
  curl_slist_free_all(connect_to);
  return out;
}

}  // namespace

std::expected<std::string, std::string> follow_sign_in(const FakeService& svc, const std::string& url) {
  // A static local is initialised once, even with concurrent callers, and later calls reuse the
  // remembered result.
  static const bool initialised = curl_global_init(CURL_GLOBAL_DEFAULT) == CURLE_OK;
  if (!initialised) return std::unexpected("curl_global_init failed");
  PageVisit page = visit(svc, url, std::nullopt);
  // The development service's page for a person: press its "Sign in".
  constexpr std::string_view field = "name=\"request\" value=\"";
  // Only a page with the hidden request field is answered; any other 200 drops through to the
  // error below.
  if (page.code == CURLE_OK && page.status == 200) {
    if (auto at = page.body.find(field); at != std::string::npos) {
      const auto from = at + field.size();
      // The id runs up to the closing quote. Being base64url, it can go into the form body without
      // encoding.
      const std::string request = page.body.substr(from, page.body.find('"', from) - from);
      // Replaces the first result, so the checks below judge the final answer whether or not there
      // was a page.
      page = visit(svc, svc.base_url() + "/oauth2/authorize/decision", "request=" + request + "&decision=allow");
    }
  }
  // Checked before the status, which means nothing if the transfer failed.
  if (page.code != CURLE_OK) return std::unexpected(std::string("sign-in page: ") + curl_easy_strerror(page.code));
  if (page.status < 300 || page.status > 399 || !page.location) {
    return std::unexpected("sign-in page answered " + std::to_string(page.status) + " without a redirect");
  }
  return *page.location;
}

// The client id is left empty, so the provider accepts any. Outside development, sign-ins redirect
// at once, without a page.
void install_auth_routes(RouteWorld& world) {
  OpenIdProvider::Options options;
  options.sign_in_page = world.development;
  world.auth = OpenIdProvider::install(*world.service, std::move(options));
}

}  // namespace tallowmere::test
