/*
 * Tests the browser sign-in from the authorize URL to the stored tokens, first on the backend
 * functions and then on the login command that waits for the browser. Starting a login leaves one
 * pending handoff on the client, holding the state, nonce and code verifier. The callback URL is
 * checked against that handoff, its code is exchanged at the token endpoint, and the tokens reach
 * the store only if the ID token carries the right nonce. The fake provider plays the browser
 * side, and the virtual clock drives expiries and timeouts. Login tests run the waiting call on a
 * second thread and release it from the test thread.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <future>
#include <thread>

#include "account_fixture.h"
#include "app/sign_in.h"
#include "backend/sign_in.h"
#include "platform/launcher.h"
#include "support/routes_auth.h"
#include "util/url.h"

namespace tallowmere::test {
namespace {

using J = nlohmann::json;
using namespace std::chrono_literals;

class SignInTest : public AccountFixture {
 protected:
  void SetUp() override {
    AccountFixture::SetUp();
    provider = OpenIdProvider::install(svc, {.client_id = "client-1", .launch_redirect_uri = "tallowmere://auth"});
  }

  // The state of the waiting attempt, left in place.
  std::string pending_state() {
    // Taking is the way used here to look at the handoff, and it removes it, so it is put back.
    // Without that the exchange that follows would find no attempt waiting.
    auto handoff = client->take_pending_handoff();
    EXPECT_TRUE(handoff.has_value());
    // EXPECT does not end the function, so an empty handoff has to be caught before it is read.
    if (!handoff) return {};
    client->set_pending_handoff(*handoff);
    return handoff->state;
  }

  // Starts a native sign-in and plays the browser: the callback URL.
  std::string browse(bool native = true) {
    auto url = backend::start_login(*client, native);
    EXPECT_TRUE(url.has_value());
    // Following the pages yields the callback URL without delivering it, so the attempt stays
    // pending and a test can move the clock or alter the URL before the exchange.
    auto callback = follow_sign_in(svc, *url);
    EXPECT_TRUE(callback.has_value()) << callback.error();
    return callback.value_or("");
  }

  backend::LoginOutcome exchange(std::string_view url) {
    // Collects each account change that the exchange reports, which lets tests check that a failed
    // or repeated sign-in reports none.
    return backend::exchange_oauth_callback(*client, url, [this](const std::optional<std::string>& account) {
      account_changes.push_back(account);
    });
  }

  // Returns a copy, so a result taken before a step can be compared with one taken after it.
  std::map<std::string, std::string> stored() const { return store->entries(); }

  std::shared_ptr<OpenIdProvider> provider;
  std::vector<std::optional<std::string>> account_changes;
};

TEST(Pkce, ChallengeTokensAndScheme) {
  // The worked example of the PKCE specification.
  EXPECT_EQ(backend::pkce_challenge("dBjftJeZ4CVP-mB92K27uhbUJU1p1r_wW1gFWFOEjXk"),
            "E9Melhoa2OwvFrEMTJguCHaoeK1t8URWbuGJSstw-cM");
  // Base64url without padding packs 6 bits into a character: 48 bytes are 384 bits and give 64
  // characters, 16 bytes are 128 bits and give 22, the last one partly filled.
  for (auto [bytes, chars] : {std::pair{48, 64}, std::pair{16, 22}}) {
    const std::string token = backend::random_url_token(bytes);
    EXPECT_EQ(token.size(), static_cast<std::size_t>(chars));
    EXPECT_TRUE(std::all_of(token.begin(), token.end(),
                            [](char c) { return std::isalnum(static_cast<unsigned char>(c)) || c == '-' || c == '_'; }))
        << token;
  }
  EXPECT_NE(backend::random_url_token(16), backend::random_url_token(16));
  struct Case { std::string uri, scheme; };
  // The scheme is the part before "://", or the whole text when there is no "://". An empty result
  // falls back to "tallowmere".
  for (const Case& c : {Case{"tallowmere://auth", "tallowmere"}, Case{"tallowmere-dev://auth", "tallowmere-dev"},
                        Case{"://auth", "tallowmere"}, Case{"custom", "custom"}, Case{"", "tallowmere"}}) {
    EXPECT_EQ(backend::redirect_scheme(c.uri), c.scheme) << c.uri;
  }
}

TEST_F(SignInTest, AuthorizeUrlCarriesEveryParameterInOrder) {
  auto url = backend::start_login(*client, true);
  ASSERT_TRUE(url.has_value());
  // The random parts are known only from the handoff, so the expected URL is put together from it.
  auto handoff = client->take_pending_handoff();
  ASSERT_TRUE(handoff.has_value());
  EXPECT_EQ(handoff->code_verifier.size(), 64u);
  EXPECT_EQ(handoff->started_at, static_cast<std::uint64_t>(clock->unix_seconds()));
  // Compared as one string, which pins the parameter order and the encoding of spaces as %20. The
  // URL shows the challenge, while the verifier stays in the handoff until the token request.
  EXPECT_EQ(*url, "https://" + svc.host_and_port() +
                      "/oauth2/authorize?client_id=client-1&response_type=code&scope=openid%20email%20profile"
                      "&redirect_uri=tallowmere%3A%2F%2Fauth&code_challenge=" +
                      backend::pkce_challenge(handoff->code_verifier) + "&code_challenge_method=S256&state=" +
                      handoff->state + "&nonce=" + handoff->nonce);
}

TEST_F(SignInTest, LaunchUrlAndMissingConfiguration) {
  struct Case { std::string web_base, prefix; };
  for (const Case& c : {Case{"https://w.example", "https://w.example/launch?state="},
                        Case{"https://w.example/", "https://w.example/launch?state="},
                        Case{"https://w.example//", "https://w.example//launch?state="}}) {
    auto cfg = config();
    cfg.web_base = c.web_base;
    cfg.oauth_client_id = "";  // the hosted page does not need it
    rebuild(cfg);
    auto url = backend::start_login(*client, false);
    ASSERT_TRUE(url.has_value());
    auto handoff = client->take_pending_handoff();
    EXPECT_EQ(*url, c.prefix + handoff->state + "&challenge=" + backend::pkce_challenge(handoff->code_verifier) +
                        "&nonce=" + handoff->nonce);
  }
  struct Missing { std::string field; bool native; };
  // Each case blanks one field that its kind of login needs: the native one uses the client id and
  // the domain, the hosted page uses the web base.
  for (const Missing& m : {Missing{"client", true}, Missing{"domain", true}, Missing{"web", false}}) {
    auto cfg = config();
    if (m.field == "client") cfg.oauth_client_id = "";
    if (m.field == "domain") cfg.auth_domain = "";
    if (m.field == "web") cfg.web_base = "";
    rebuild(cfg);
    auto url = backend::start_login(*client, m.native);
    ASSERT_FALSE(url.has_value()) << m.field;
    EXPECT_EQ(url.error().kind, backend::BackendError::Kind::NotConfigured);
    // A refused start must not leave an attempt behind that a later callback could meet.
    EXPECT_FALSE(client->has_pending_handoff());
  }
}

TEST_F(SignInTest, CallbackExchangesTheCodeWithTheVerifierAndStoresTokens) {
  for (bool native : {true, false}) {
    if (!native) {
      // A new client, but over the same store, so the second round begins with the account of the
      // first one already recorded.
      rebuild(config());
    }
    auto outcome = exchange(browse(native));
    ASSERT_TRUE(outcome.has_value()) << outcome.error();
    ASSERT_TRUE(outcome->has_value());
    EXPECT_EQ((*outcome)->sub, DevUser{}.sub);
    EXPECT_EQ((*outcome)->email, DevUser{}.email);
    EXPECT_EQ((*outcome)->first_name, DevUser{}.given_name);
    EXPECT_FALSE(client->has_pending_handoff());
    auto entries = stored();
    EXPECT_EQ(entries["account_id"], DevUser{}.sub);
    // The stored expiry is an absolute time, the current second plus the lifetime of 3600. The
    // clock stands still here, so the value is exact.
    EXPECT_EQ(entries["expires_at"], std::to_string(clock->unix_seconds() + 3600));
    for (auto slot : {"access_token", "id_token", "refresh_token"}) EXPECT_FALSE(entries[slot].empty()) << slot;
  }
  // The token request: the configured redirect URI and the verifier, form encoded, no credentials.
  auto token_requests = svc.requests("POST", "/oauth2/token");
  // One request per round: the hosted page also ends in a code exchange at the token endpoint.
  ASSERT_EQ(token_requests.size(), 2u);
  const auto& form = token_requests[0];
  EXPECT_EQ(form.header("content-type"), "application/x-www-form-urlencoded");
  EXPECT_FALSE(form.header("authorization").has_value());
  std::vector<std::string> names;
  for (const auto& pair : query_params(form.body)) names.push_back(pair.first);
  // The vector compares order as well as names, and an additional parameter would fail it too.
  EXPECT_EQ(names, (std::vector<std::string>{"grant_type", "client_id", "code", "redirect_uri", "code_verifier"}));
  EXPECT_EQ(form.form_param("redirect_uri"), "tallowmere://auth");
  EXPECT_EQ(form.form_param("grant_type"), "authorization_code");
  // The second sign-in was the same account: only the first one changed it.
  EXPECT_EQ(account_changes, (std::vector<std::optional<std::string>>{DevUser{}.sub}));
}

TEST_F(SignInTest, BadCallbacksFailWithTheirTextAndLeaveTokensAlone) {
  sign_in("user-0");
  // With another user's tokens already stored, a failing callback that wrote or cleared anything
  // would show up against this copy.
  const auto before = stored();
  struct Case {
    std::string query;  // appended to the URL built below; "{S}" is the attempt's state
    std::string url_prefix;
    std::string error;
    bool consumed;
  };
  // A URL with the wrong scheme or host, or one that cannot be parsed, leaves the attempt waiting.
  // Once the address is right, any failure uses the attempt up. Of repeated state parameters the
  // last one counts: {S} followed by "later" is a mismatch, while "x" followed by {S} passes and
  // gets as far as the provider.
  const Case cases[] = {
      {"?code=c&state={S}", "http://auth", "oauth: wrong scheme/host", false},
      {"?code=c&state={S}", "tallowmere-dev://auth", "oauth: wrong scheme/host", false},
      {"?code=c&state={S}", "tallowmere://login", "oauth: wrong scheme/host", false},
      {"", "tallowmere://au th", "oauth: bad callback url: ", false},
      {"?error=access_denied&state={S}", "tallowmere://auth", "oauth: sign-in required: access_denied", true},
      {"?code=c", "tallowmere://auth", "oauth: callback missing code or state", true},
      {"?state={S}", "tallowmere://auth", "oauth: callback missing code or state", true},
      {"?code=c&state=nope", "tallowmere://auth", "oauth: state mismatch", true},
      {"?code=c&state={S}&state=later", "tallowmere://auth", "oauth: state mismatch", true},
      {"?code=unknown&state=x&state={S}", "tallowmere://auth", "http 400: ", true},  // the provider refuses the code
  };
  for (const auto& c : cases) {
    ASSERT_TRUE(backend::start_login(*client, true).has_value());
    std::string query = c.query;
    // The state is new for each attempt, so it can be filled in only after start_login. The marker
    // is three characters long.
    if (auto at = query.find("{S}"); at != std::string::npos) query.replace(at, 3, pending_state());
    auto outcome = exchange(c.url_prefix + query);
    ASSERT_FALSE(outcome.has_value()) << c.url_prefix << query;
    EXPECT_TRUE(outcome.error().starts_with(c.error)) << c.url_prefix << query << " -> " << outcome.error();
    EXPECT_EQ(client->has_pending_handoff(), !c.consumed) << c.url_prefix << query;
    EXPECT_EQ(stored(), before) << c.url_prefix << query;
    // The cases that do not consume the attempt would otherwise leave it for the next round and
    // for the check after the loop.
    client->clear_pending_handoff();
  }
  // Without any attempt waiting.
  EXPECT_EQ(exchange("tallowmere://auth?code=c&state=s").error(), "oauth: no pending handoff");
  EXPECT_TRUE(account_changes.empty());
}

TEST_F(SignInTest, ACallbackCannotBeReplayed) {
  const std::string first = browse();
  ASSERT_TRUE(exchange(first).has_value());
  const auto after_first = stored();
  // The same callback again: the attempt is used up.
  EXPECT_EQ(exchange(first).error(), "oauth: no pending handoff");
  // The old code under a new attempt's state: the provider has redeemed it already.
  ASSERT_TRUE(backend::start_login(*client, true).has_value());
  const std::string code = form_decode(first.substr(first.find("code=") + 5, first.find('&') - first.find("code=") - 5));
  auto replay = exchange("tallowmere://auth?code=" + percent_encode_query_component(code) + "&state=" + pending_state());
  ASSERT_FALSE(replay.has_value());
  EXPECT_TRUE(replay.error().starts_with("http 400: ")) << replay.error();
  // The refused replay must not disturb the session that the first callback set up.
  EXPECT_EQ(stored(), after_first);
}

TEST_F(SignInTest, ACallbackAfterFiveMinutesIsTooLate) {
  // The limit is inclusive: 300 seconds still pass and 301 do not. Each round starts its own
  // attempt, so its age is exactly the wait.
  for (auto [wait, ok] : {std::pair{300s, true}, std::pair{301s, false}}) {
    const std::string callback = browse();
    clock->advance(wait);
    auto outcome = exchange(callback);
    EXPECT_EQ(outcome.has_value(), ok) << wait.count();
    if (!ok) {
      EXPECT_EQ(outcome.error(), "oauth: callback arrived after timeout");
    }
  }
}

TEST_F(SignInTest, TokenRepliesThatMustNotSignIn) {
  sign_in("user-0");
  const auto before = stored();
  // The reply is built by a function because the nonce exists only once the attempt has started.
  struct Case { std::function<Reply(const std::string& nonce)> reply; std::string error; };
  // The nonce must be a string equal to the one of the attempt, so an array that contains the
  // right value is refused like a missing one. The fourth case has the right nonce and fails for
  // lack of expires_in alone.
  const Case cases[] = {
      {[](const std::string&) { return Reply::json(200, {{"access_token", "a"}, {"id_token", "not-a-jwt"}, {"expires_in", 60}}); },
       "oauth: id_token decode: not a 3-segment jwt"},
      {[](const std::string&) { return Reply::json(200, {{"access_token", "a"}, {"id_token", make_jwt({{"sub", "u"}})}, {"expires_in", 60}}); },
       "oauth: nonce missing or mismatched in id_token"},
      {[](const std::string&) { return Reply::json(200, {{"access_token", "a"}, {"id_token", make_jwt({{"sub", "u"}, {"nonce", "other"}})}, {"expires_in", 60}}); },
       "oauth: nonce missing or mismatched in id_token"},
      {[](const std::string& n) { return Reply::json(200, {{"access_token", "a"}, {"id_token", make_jwt({{"sub", "u"}, {"nonce", n}})}}); },
       "decode: missing field `expires_in`"},
      {[](const std::string& n) { return Reply::json(200, {{"access_token", "a"}, {"id_token", make_jwt({{"sub", "u"}, {"nonce", J::array({n})}})}, {"expires_in", 60}}); },
       "oauth: nonce missing or mismatched in id_token"},
      {[](const std::string&) { return Reply::text(503, "down"); }, "http 503: down"},
  };
  for (const auto& c : cases) {
    svc.clear();
    ASSERT_TRUE(backend::start_login(*client, true).has_value());
    auto handoff = client->take_pending_handoff();
    // Put back after the look, since the exchange below needs it.
    client->set_pending_handoff(*handoff);
    // The queued reply is served ahead of the provider's own token route, so the made-up code in
    // the callback is never judged by the provider.
    svc.enqueue("POST", "/oauth2/token", c.reply(handoff->nonce));
    auto outcome = exchange("tallowmere://auth?code=c&state=" + handoff->state);
    ASSERT_FALSE(outcome.has_value()) << c.error;
    EXPECT_EQ(outcome.error(), c.error);
    EXPECT_EQ(svc.requests("POST", "/oauth2/token").size(), 1u);  // never retried
    EXPECT_EQ(stored(), before) << c.error;
  }
  EXPECT_TRUE(account_changes.empty());
}

// --- login, the callback task and the session commands ----------------------

class LoginTest : public SignInTest {
 protected:
  void SetUp() override {
    SignInTest::SetUp();
    launcher = std::make_shared<platform::sim::SimLauncher>();
    // The launcher is set for the whole process and not for one client, which is why TearDown has
    // to take it out again.
    platform::set_launcher(launcher);
  }
  void TearDown() override { platform::set_launcher(nullptr); }

  // login() blocks until it gets an outcome, so it runs on its own thread. Before calling get() a
  // test has to deliver a callback, start a newer login or move the clock past the limit;
  // otherwise get() waits too.
  std::future<std::expected<json::OrderedJson, std::string>> start(bool native = true) {
    return std::async(std::launch::async, [this, native] { return app::login(*state, native); });
  }

  // Waits (with a deadline) until the browser was asked to open n pages.
  std::string opened(std::size_t n) {
    // A deadline in real time, because the virtual clock moves only when a test moves it.
    const auto deadline = std::chrono::steady_clock::now() + 10s;
    while (launcher->opened().size() < n && std::chrono::steady_clock::now() < deadline) {
      std::this_thread::yield();
    }
    EXPECT_GE(launcher->opened().size(), n);
    // On a missed deadline this returns an empty string instead of reading past the end of the
    // list.
    return launcher->opened().size() >= n ? launcher->opened()[n - 1] : std::string();
  }

  // Payloads are kept as JSON text, so an account id appears in quotes and a sign-out appears as
  // null.
  std::vector<std::string> account_events() const {
    std::vector<std::string> out;
    for (const auto& b : shell.received("main")) {
      if (b.event == "tallowmere://account-changed") out.push_back(b.payload_json);
    }
    return out;
  }

  std::shared_ptr<platform::sim::SimLauncher> launcher;
};

TEST_F(LoginTest, LoginWaitsForTheCallbackTask) {
  auto pending = start();
  // Waiting for the opened page also guarantees that the attempt is pending before its callback is
  // played.
  auto callback = follow_sign_in(svc, opened(1));
  ASSERT_TRUE(callback.has_value()) << callback.error();
  // The task is handed just the shell, while start() uses `state`. The two meet because SetUp gave
  // that same state to the shell, so a test that uses both must not call rebuild() in between.
  app::oauth_callback_task(shell, *callback);
  auto user = pending.get();
  ASSERT_TRUE(user.has_value()) << user.error();
  EXPECT_EQ(json::dump(*user),
            R"({"sub":")" + DevUser{}.sub + R"(","email":")" + DevUser{}.email + R"(","firstName":"Dana"})");
  EXPECT_EQ(account_events(), (std::vector<std::string>{"\"" + DevUser{}.sub + "\""}));
  auto current = invoke("current_user");
  ASSERT_TRUE(current.has_value());
  EXPECT_EQ(*current, *user);
}

TEST_F(LoginTest, ANewerLoginSupersedesAndTheOldCallbackNoLongerMatches) {
  auto first = start();
  // Waiting for the first page before the second start fixes which of the two attempts is the
  // newer one.
  const std::string first_url = opened(1);
  auto second = start();
  opened(2);
  // The first login returns without any callback; the start of the second one is enough to release
  // it.
  auto superseded = first.get();
  ASSERT_FALSE(superseded.has_value());
  EXPECT_EQ(superseded.error(), "sign-in was superseded by a newer attempt");
  // The first attempt's callback consumes the second attempt and fails it.
  auto callback = follow_sign_in(svc, first_url);
  ASSERT_TRUE(callback.has_value());
  // The client holds a single handoff, by now that of the second attempt. The old state does not
  // match it, and since a mismatch uses the handoff up, the second login fails as well.
  app::oauth_callback_task(shell, *callback);
  auto failed = second.get();
  ASSERT_FALSE(failed.has_value());
  EXPECT_EQ(failed.error(), "oauth: state mismatch");
  EXPECT_FALSE(client->has_pending_handoff());
  // The outer value is the result of reading the store, the inner one says whether the slot is
  // filled.
  EXPECT_FALSE(store->get("access_token").value().has_value());
}

TEST_F(LoginTest, LoginGivesUpAfterFiveMinutes) {
  auto pending = start(false);
  opened(1);
  // The jump has to come after the page was opened. An attempt started later would count from the
  // new time, and get() would not return.
  clock->advance(301s);
  auto result = pending.get();
  ASSERT_FALSE(result.has_value());
  EXPECT_EQ(result.error(), "sign-in timed out — finish signing in in the browser, then try again");
  // No waiter stays parked; a late callback is still exchanged and dropped.
  EXPECT_EQ(state->pending_login.take(), nullptr);
}

TEST_F(LoginTest, BrowserFailureAndMissingConfiguration) {
  launcher->fail_with(2);
  // Called on this thread, since a failed launch makes login return at once instead of waiting.
  auto result = app::login(*state, true);
  ASSERT_FALSE(result.has_value());
  EXPECT_TRUE(result.error().starts_with("couldn't open the browser for sign-in: ShellExecuteW failed (2) for https://"))
      << result.error();
  EXPECT_TRUE(client->has_pending_handoff());  // a callback may still complete it
  EXPECT_EQ(state->pending_login.take(), nullptr);

  auto cfg = config();
  cfg.web_base = "";
  rebuild(cfg);
  // The rebuild replaced `state`, and invoke() uses the new one, so the command sees the blank web
  // base.
  EXPECT_EQ(rejection_text(invoke("login", {{"native", false}})), "backend not configured");
  // Empty for both logins: the failed launch was not recorded as an opened page, and the
  // unconfigured one never got that far.
  EXPECT_TRUE(launcher->opened().empty());
}

TEST_F(LoginTest, CompleteOauthAndLogoutAnnounceAccountChanges) {
  EXPECT_TRUE(invoke("logout").has_value());  // nothing stored: no event
  // Completes the sign-in with no login waiting, so the user comes back as the reply of the
  // command itself.
  auto user = invoke("complete_oauth", {{"callbackUrl", browse()}});
  ASSERT_TRUE(user.has_value()) << rejection_text(user);
  EXPECT_EQ((*user)["sub"], DevUser{}.sub);
  EXPECT_EQ(*invoke("account_id"), DevUser{}.sub);
  ASSERT_TRUE(invoke("logout").has_value());
  ASSERT_TRUE(invoke("logout").has_value());
  // Three logouts and one sign-in give two events, because a logout that finds no account
  // announces nothing.
  EXPECT_EQ(account_events(), (std::vector<std::string>{"\"" + DevUser{}.sub + "\"", "null"}));
  EXPECT_TRUE(invoke("account_id")->is_null());
  EXPECT_TRUE(invoke("current_user")->is_null());
  EXPECT_TRUE(store->entries().empty());
  // The attempt was used up by the first complete_oauth, so another callback has nothing to match.
  EXPECT_EQ(rejection_text(invoke("complete_oauth", {{"callbackUrl", "tallowmere://auth?code=a&state=b"}})),
            "oauth: no pending handoff");
}

TEST_F(LoginTest, IsSignedInFromStoredSlots) {
  const std::int64_t now = clock->unix_seconds();
  struct Case {
    std::optional<std::string> expires_at;
    bool refresh_token;
    bool signed_in;
  };
  // An expiry in the future is enough by itself, and a fraction after the seconds is accepted.
  // When the expiry is past, unreadable or missing, the answer depends on whether a refresh token
  // is stored.
  const Case cases[] = {
      {std::to_string(now + 3600), false, true},
      {std::to_string(now + 3600) + ".5", false, true},
      {std::to_string(now), false, false},   // exactly now is expired
      {"abc", false, false},
      {std::nullopt, false, false},
      {"abc", true, true},                   // falls back to the refresh token
      {std::to_string(now - 10), true, true},
  };
  // The refresh goes to a port where nothing listens and fails at once.
  auto cfg = config();
  // As the refresh cannot succeed, a true answer in the last two cases comes from holding a
  // refresh token and not from new tokens. A failed refresh must not sign the user out.
  cfg.auth_domain = "127.0.0.1:1";
  rebuild(cfg);
  for (const auto& c : cases) {
    // The store is shared by the cases, so the slots of the previous one have to go first.
    for (auto slot : {"access_token", "id_token", "refresh_token", "expires_at"}) store->remove(slot);
    store->set("access_token", "a");
    store->set("id_token", make_jwt({{"sub", "s"}}));
    if (c.expires_at) store->set("expires_at", *c.expires_at);
    if (c.refresh_token) store->set("refresh_token", "r");
    auto reply = invoke("is_signed_in");
    ASSERT_TRUE(reply.has_value());
    EXPECT_EQ((*reply)["signedIn"], c.signed_in) << c.expires_at.value_or("<none>") << " " << c.refresh_token;
    // The user is read from the stored ID token and is reported even when signedIn is false.
    EXPECT_EQ((*reply)["user"]["sub"], "s");
  }
}

TEST_F(LoginTest, IsSignedInStopsWaitingForAHangingRefresh) {
  store->set("id_token", make_jwt({{"nope", 1}}));  // no sub: no user
  // With a refresh token but no expiry stored, the command has to try a refresh, which then hangs.
  store->set("refresh_token", "r");
  Reply hang = Reply::stream({Chunk{"{"}}, "application/json");
  // The body begins with "{" and never ends, so the refresh gets an answer but cannot finish
  // reading it.
  hang.endless = true;
  svc.enqueue("POST", "/oauth2/token", hang);
  auto pending = std::async(std::launch::async, [this] { return invoke("is_signed_in"); });
  // The clock may move only once the refresh is under way. If it jumped earlier, the wait could
  // begin after the jump and get() would hang.
  ASSERT_TRUE(svc.wait_for_requests("POST", "/oauth2/token", 1));
  // Thirteen virtual seconds are beyond what the command is willing to wait. It then answers from
  // the stored refresh token, hence signedIn is true.
  clock->advance(13s);
  auto reply = pending.get();
  ASSERT_TRUE(reply.has_value());
  EXPECT_EQ(json::dump(*reply), R"({"signedIn":true,"user":null})");
  svc.stop();  // ends the refresh that is still reading
}

}  // namespace
}  // namespace tallowmere::test
