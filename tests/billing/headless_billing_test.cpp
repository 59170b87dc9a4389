// Every billing command through `tallowmere --headless` against the fake
// billing API: the request each one sends (method, path, bearer, body bytes,
// attempts), the reply the UI receives, and the structured rejection of
// each failure.
#include <gtest/gtest.h>

#include <algorithm>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "support/endpoints.h"
#include "support/fake_service.h"
#include "support/headless_session.h"
#include "support/headless_sign_in.h"
#include "support/routes_auth.h"
#include "support/temp_dir.h"

namespace tallowmere::test {
namespace {

using json::OrderedJson;

// Each test gets its own fake TLS service, which plays the identity provider, the instance
// endpoint and, by default, the billing API at once, and its own headless session pointed at it
// through an endpoints file in a temporary directory. A test queues replies on the service, sends
// a command through answer(), then compares the answer text and the requests the service recorded.
// The session starts signed out, so whatever a test does before sign_in() runs on the signed-out
// path.
class HeadlessBilling : public ::testing::Test {
 protected:
  // The order matters: the service must be up before its base URL goes into the endpoints file,
  // and the file must be written before the session is launched with its path. An empty
  // billing_base sends billing calls to the fake service; other text is written to the file as it
  // stands. Because this runs from SetUp(), a failed ASSERT here keeps the test body from running
  // with a null session.
  void start(const std::string& billing_base) {
    ASSERT_TRUE(svc.start({.tls = true}).has_value());
    OpenIdProvider::install(svc, {.client_id = "client-1"});
    svc.on("GET", "/instance/me", Reply::json(200, {{"status", "running"}, {"customerId", "c-1"}}));
    auto endpoints = endpoints_for(svc);
    endpoints.config.oauth_client_id = "client-1";
    endpoints.config.billing_api_base = billing_base.empty() ? svc.base_url() : billing_base;
    ASSERT_TRUE(write_endpoints_file(endpoints, dir / "endpoints.json").has_value());
    session = std::make_unique<HeadlessSession>(std::vector<std::string>{"--endpoints", (dir / "endpoints.json").string()});
  }
  void SetUp() override { start(""); }

  void sign_in() {
    auto user = sign_in_through_driver(*session, svc);
    ASSERT_TRUE(user.has_value()) << user.error();
    // Drops what sign-in left in the record, so later checks see only the requests made from here
    // on.
    svc.clear();
  }

  // The answer as the UI receives it: "ok:<json>" or "err:<json>".
  std::string answer(const std::string& command, const OrderedJson& args = OrderedJson::object()) {
    // The checks below ask whether a key is there, not what it holds, so a command with nothing to
    // return still counts as a success: {"ok":null} becomes "ok:null".
    OrderedJson line = session->call(command, args);
    if (line.contains("ok")) return "ok:" + json::dump(line["ok"]);
    if (line.contains("err")) return "err:" + json::dump(line["err"]);
    // A line with neither key comes back whole behind "?", which can match no expected text here,
    // since those start with "ok:" or "err:".
    return "?" + json::dump(line);
  }

  std::vector<RecordedRequest> billing_requests() const {
    std::vector<RecordedRequest> out;
    for (auto& request : svc.requests()) {
      // The same service also answers sign-in and /instance/me, so the prefix picks out the
      // billing calls. They keep the order of the service's record, which the table test relies on
      // when it compares them by index.
      if (request.path.starts_with("/billing/")) out.push_back(request);
    }
    return out;
  }

  // Members are destroyed in reverse order: the session goes first, then the service it talks to,
  // then the directory that holds its endpoints file. Moving session above the others would take
  // them away while it still exists.
  TempDir dir;
  FakeService svc;
  std::unique_ptr<HeadlessSession> session;
};

// What one recorded request must look like. The path carries no host, since the base comes from
// the endpoints file.
struct Sent {
  std::string method;
  std::string path;
  std::optional<std::string> body;  // exact bytes; nothing: no body and no content type
};

// One row of the table. The number of exchanges is itself an expectation: a row with one exchange
// fails if the command tries again or makes a second call. The answer is in the form answer()
// returns.
struct Case {
  std::string command;
  OrderedJson args;
  std::vector<std::pair<Sent, Reply>> exchanges;  // each request and the reply it gets
  std::string answer;
};

// Request bodies are compared byte by byte. Keys go out in alphabetical order whatever the order
// of the arguments: thresholdCredits is given second and sent last. Strings are sent untouched, so
// " A@B " keeps its blanks. The same argument can go out under different keys: sub is sent as
// cognito_sub to team/remove, but as sub to requests/approve and requests/deny.
TEST_F(HeadlessBilling, EachCommandSendsItsRequestAndAnswersItsRecord) {
  sign_in();
  const std::string status_ok = R"({"status":"active","active":true,"period_end":"2027-01-01","x":1})";
  // The snake_case period_end comes back as periodEnd, the unknown key x is dropped, and the
  // optional fields the reply left out are written as null.
  const std::string status_reply =
      R"({"status":"active","active":true,"periodEnd":"2027-01-01","cancelAtPeriodEnd":null,"currentPeriodEnd":null,"onboarding_variant":null})";
  // The error kind depends on the command as well as the reply: a 409 with join_existing is
  // joinExistingTeam for checkout but badResponse for team_create, and a 403 on auto_refill_set is
  // notOrgAdmin though its body says no_payment_method. A 200 that cannot be used, such as an http
  // link or an empty body, is badResponse with a null statusCode. A period of "Annual", null or
  // none is sent as "monthly". Reactivation ignores its own reply text and answers with the status
  // it reads next. The 503 row of auto_refill_get has one exchange, so that read is not repeated.
  const std::vector<Case> cases = {
      {"billing_status", {}, {{{"GET", "/billing/status", std::nullopt}, Reply::text(200, status_ok)}},
       "ok:" + status_reply},
      {"billing_reactivate", {},
       {{{"POST", "/billing/reactivate", std::nullopt}, Reply::text(200, "not json")},
        {{"GET", "/billing/status", std::nullopt}, Reply::text(200, status_ok)}},
       "ok:" + status_reply},
      {"billing_credits", {}, {{{"GET", "/billing/credits", std::nullopt}, Reply::text(200, R"({"balance_credits":5})")}},
       R"(ok:{"balance_credits":5,"granted_credits":0,"enforced":null,"plan_id":null,"model_tier":null,"period_end":null,"trial":false,"trial_ends_at":null,"invite_kind":null,"is_org_admin":null,"org_id":null,"assistant":null,"pending_plan":null})"},
      {"billing_plans", {},
       {{{"GET", "/billing/plans", std::nullopt},
         Reply::text(200, R"({"trial":{"credits":100,"days":7},"referral":{},"packs":[{"id":"s","name":"S","credits":5,"priceUsd":20}]})")}},
       R"(ok:{"plans":[],"models":[],"trial":{"credits":100,"days":7},"packs":[{"id":"s","name":"S","credits":5,"priceUsd":20.0}],"referral":{"boostCredits":0}})"},
      {"billing_checkout_url", {{"plan", "pro"}},
       {{{"POST", "/billing/checkout", R"({"period":"monthly","plan":"pro","source":"app"})"},
         Reply::text(200, R"({"url":"https://pay.example/c","expires":5})")}},
       R"(ok:{"url":"https://pay.example/c"})"},
      {"billing_checkout_url", {{"plan", "pro"}, {"period", "annual"}},
       {{{"POST", "/billing/checkout", R"({"period":"annual","plan":"pro","source":"app"})"},
         Reply::text(200, R"(["https://pay.example/a"])")}},
       R"(ok:{"url":"https://pay.example/a"})"},
      {"billing_checkout_url", {{"plan", "pro"}, {"period", "Annual"}},
       {{{"POST", "/billing/checkout", R"({"period":"monthly","plan":"pro","source":"app"})"},
         Reply::json(409, {{"error", "join_existing"}})}},
       R"(err:{"kind":"joinExistingTeam","statusCode":409,"message":"billing error: joinExistingTeam"})"},
      {"billing_checkout_url", {{"plan", "pro"}, {"period", nullptr}},
       {{{"POST", "/billing/checkout", R"({"period":"monthly","plan":"pro","source":"app"})"},
         Reply::text(409, R"({"error":"other"})")}},
       R"(err:{"kind":"badResponse","statusCode":409,"message":"{\"error\":\"other\"}"})"},
      {"billing_credit_pack_url", {{"pack", "small"}},
       {{{"POST", "/billing/credit-pack", R"({"pack":"small","source":"app"})"},
         Reply::text(200, R"({"url":"https://pay.example/p"})")}},
       R"(ok:{"url":"https://pay.example/p"})"},
      {"billing_portal_url", {},
       {{{"POST", "/billing/portal", std::nullopt}, Reply::text(200, R"({"url":"https://portal.example/"})")}},
       R"(ok:{"url":"https://portal.example/"})"},
      {"billing_portal_url", {},
       {{{"POST", "/billing/portal", std::nullopt}, Reply::text(200, R"({"url":"http://portal.example/"})")}},
       R"(err:{"kind":"badResponse","statusCode":null,"message":"decode: the link is not an https address"})"},
      {"billing_portal_url", {}, {{{"POST", "/billing/portal", std::nullopt}, Reply::text(503, "busy")}},
       R"(err:{"kind":"badResponse","statusCode":503,"message":"busy"})"},
      {"billing_auto_refill_get", {},
       {{{"GET", "/billing/auto-refill", std::nullopt}, Reply::text(200, R"({"enabled":true,"last_refill_credits":null})")}},
       R"(ok:{"enabled":true,"threshold_credits":0,"refill_credits":0,"monthly_limit_cents":0,"month_spent_cents":0,"remaining_cents":0,"has_payment_method":false,"is_org_admin":false,"last_refill_at":null,"last_refill_credits":null,"consecutive_failures":0})"},
      {"billing_auto_refill_set",
       {{"enabled", false}, {"thresholdCredits", 100}, {"refillCredits", 500}, {"monthlyLimitCents", -1}},
       {{{"POST", "/billing/auto-refill",
          R"({"enabled":false,"monthly_limit_cents":-1,"refill_credits":500,"threshold_credits":100})"},
         Reply::text(403, R"({"error":"no_payment_method"})")}},
       R"(err:{"kind":"notOrgAdmin","statusCode":403,"message":"billing error: notOrgAdmin"})"},
      {"billing_auto_refill_set",
       {{"enabled", true}, {"thresholdCredits", 1}, {"refillCredits", 2}, {"monthlyLimitCents", 3}},
       {{{"POST", "/billing/auto-refill", R"({"enabled":true,"monthly_limit_cents":3,"refill_credits":2,"threshold_credits":1})"},
         Reply::json(409, {{"error", "no_payment_method"}})}},
       R"(err:{"kind":"noPaymentMethod","statusCode":409,"message":"billing error: noPaymentMethod"})"},
      {"billing_auto_refill_get", {},
       {{{"GET", "/billing/auto-refill", std::nullopt}, Reply::text(409, R"({"error":"noPaymentMethod"})")}},
       R"(err:{"kind":"badResponse","statusCode":409,"message":"{\"error\":\"noPaymentMethod\"}"})"},
      {"billing_auto_refill_get", {}, {{{"GET", "/billing/auto-refill", std::nullopt}, Reply::text(503, "later")}},
       R"(err:{"kind":"badResponse","statusCode":503,"message":"later"})"},
      {"billing_referral", {},
       {{{"GET", "/billing/referral", std::nullopt}, Reply::text(200, R"({"code":"C","link":"L","referees":null})")}},
       R"(ok:{"code":"C","link":"L","converted":0,"pending":0,"boostCredits":0,"referees":null})"},
      {"billing_invite_friend", {{"email", " A@B "}},
       {{{"POST", "/billing/referral/invite", R"({"email":" A@B "})"},
         Reply::text(200, R"({"invite_link":"https://i/1","token":"t"})")}},
       R"(ok:"https://i/1")"},
      {"billing_invite_friend", {{"email", "a@b"}},
       {{{"POST", "/billing/referral/invite", R"({"email":"a@b"})"}, Reply::text(200, "")}},
       R"(err:{"kind":"badResponse","statusCode":null,"message":"decode: syntax error)"},
      {"billing_team", {}, {{{"GET", "/billing/team", std::nullopt}, Reply::text(200, "{}")}},
       R"(ok:{"org":null,"members":[],"is_admin":false,"pending_requests":[],"auto_join":false,"discoverable":null})"},
      {"billing_team", {}, {{{"GET", "/billing/team", std::nullopt}, Reply::text(401, "expired")}},
       R"(err:{"kind":"badResponse","statusCode":401,"message":"expired"})"},
      {"billing_team_invite", {{"email", "x@y"}},
       {{{"POST", "/billing/team/invite", R"({"email":"x@y"})"},
         Reply::text(200, R"({"invite_link":"https://j/1","token":"tok","more":1})")}},
       R"(ok:{"link":"https://j/1","token":"tok"})"},
      {"billing_team_remove", {{"sub", "abc"}},
       {{{"POST", "/billing/team/remove", R"({"cognito_sub":"abc"})"}, Reply::text(200, "whatever")}}, "ok:null"},
      {"billing_team_create", {},
       {{{"POST", "/billing/team/create", std::nullopt}, Reply::json(409, {{"error", "join_existing"}})}},
       R"(err:{"kind":"badResponse","statusCode":409,"message":"{\"error\":\"join_existing\"}"})"},
      {"billing_team_request_join", {},
       {{{"POST", "/billing/team/request-join", std::nullopt}, Reply::text(200, R"({"status":"pending"})")}},
       R"(ok:"pending")"},
      {"billing_team_request_join", {},
       {{{"POST", "/billing/team/request-join", std::nullopt}, Reply::text(200, R"({"status":null})")}},
       R"(ok:"requested")"},
      {"billing_team_approve", {{"sub", "abc"}},
       {{{"POST", "/billing/team/requests/approve", R"({"sub":"abc"})"}, Reply::empty(204)}}, "ok:null"},
      {"billing_team_deny", {{"sub", "abc"}},
       {{{"POST", "/billing/team/requests/deny", R"({"sub":"abc"})"}, Reply::empty(204)}}, "ok:null"},
      {"billing_team_set_auto_join", {{"enabled", false}},
       {{{"POST", "/billing/team/auto-join", R"({"enabled":false})"}, Reply::empty(200)}}, "ok:null"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.command + " " + json::dump(c.args));
    // All rows share one session and one service. Without this the requests of the row before
    // would be counted in the size check below.
    svc.clear();
    // Every reply is queued before the call, because one command may make several requests before
    // it answers: reactivation needs both its POST and its GET reply waiting.
    for (const auto& [sent, reply] : c.exchanges) svc.enqueue(sent.method, sent.path, reply);
    const std::string got = answer(c.command, c.args);
    // Comparing the prefix first and the length after it adds up to full equality, except for rows
    // ending in "syntax error". Those stop inside the message, before its closing quote and brace,
    // so the real answer is longer and only the start is fixed.
    EXPECT_EQ(got.substr(0, c.answer.size()), c.answer);
    if (!c.answer.ends_with("syntax error")) {
      EXPECT_EQ(got.size(), c.answer.size()) << got;
    }
    const auto requests = billing_requests();
    // This must be an ASSERT: the loop below indexes c.exchanges by request number, and a surplus
    // request would read past its end.
    ASSERT_EQ(requests.size(), c.exchanges.size());
    for (std::size_t i = 0; i < requests.size(); ++i) {
      const Sent& want = c.exchanges[i].first;
      EXPECT_EQ(requests[i].method, want.method);
      EXPECT_EQ(requests[i].path, want.path);
      // The ID token (a JWT), never the access token.
      const std::string bearer = requests[i].bearer().value_or("");
      // A JWT in its signed form has three parts joined by two dots. A request without a bearer
      // gives an empty string, counts 0 and fails here too.
      EXPECT_EQ(std::count(bearer.begin(), bearer.end(), '.'), 2) << bearer;
      // An expected absent body is compared as empty text, so this line alone cannot tell "no
      // body" from "empty body"; the header check below does, as it wants no content-type at all
      // when there is no body.
      EXPECT_EQ(requests[i].body, want.body.value_or(""));
      EXPECT_EQ(requests[i].header("content-type"),
                want.body ? std::optional<std::string>("application/json") : std::nullopt);
    }
  }
  EXPECT_EQ(session->finish(), 0);
}

// Covers the retry of the credits and referral reads, and the replies that end a command at once.
TEST_F(HeadlessBilling, ReadsRetryWhatCanPassAndWritesAreSentOnce) {
  sign_in();
  // 503, 503, 200: the third attempt answers.
  svc.enqueue("GET", "/billing/credits", Reply::text(503, "a"));
  svc.enqueue("GET", "/billing/credits", Reply::text(503, "b"));
  svc.enqueue("GET", "/billing/credits", Reply::text(200, R"({"trial":true})"));
  // The reply holds only trial, so both credit counts show their default of 0. Only the start is
  // compared; the full record is checked in the table test.
  EXPECT_TRUE(answer("billing_credits").starts_with(R"(ok:{"balance_credits":0,"granted_credits":0)"));
  EXPECT_EQ(svc.requests("GET", "/billing/credits").size(), 3u);

  // Three refusals: the last one's body; a 404 is not tried again.
  svc.clear();
  // Each refusal has its own body, so the answer shows which attempt was reported: "three", not
  // "one".
  for (const char* body : {"one", "two", "three"}) svc.enqueue("GET", "/billing/referral", Reply::text(503, body));
  EXPECT_EQ(answer("billing_referral"), R"(err:{"kind":"badResponse","statusCode":503,"message":"three"})");
  svc.enqueue("GET", "/billing/plans", Reply::text(404, "Not Found"));
  EXPECT_EQ(answer("billing_plans"), R"(err:{"kind":"badResponse","statusCode":404,"message":"Not Found"})");
  EXPECT_EQ(svc.requests("GET", "/billing/plans").size(), 1u);

  // A refused reactivation reads no status; a connection that breaks
  // without a reply is a transport failure with no status code.
  svc.clear();
  svc.enqueue("POST", "/billing/reactivate", Reply::text(409, "no"));
  EXPECT_EQ(answer("billing_reactivate"), R"(err:{"kind":"badResponse","statusCode":409,"message":"no"})");
  // The status read that normally follows reactivation depends on the POST succeeding.
  EXPECT_TRUE(svc.requests("GET", "/billing/status").empty());
  svc.enqueue("POST", "/billing/team/create", Reply::dropped());
  svc.enqueue("POST", "/billing/team/create", Reply::dropped());
  const std::string dropped = answer("billing_team_create");
  // Only the start is compared, which leaves the wording of the transport message open. The null
  // statusCode is what sets this apart from the 409 above, which has the same kind.
  EXPECT_TRUE(dropped.starts_with(R"(err:{"kind":"badResponse","statusCode":null,"message":")")) << dropped;
  EXPECT_EQ(session->finish(), 0);
}

TEST_F(HeadlessBilling, ArgumentFaultsAndSignedOutCallsSendNothing) {
  // Signed out: every command answers notSignedIn without a request.
  for (const char* command : {"billing_status", "billing_team_create", "billing_auto_refill_get"}) {
    EXPECT_EQ(answer(command), R"(err:{"kind":"notSignedIn","statusCode":null,"message":"not signed in"})") << command;
  }
  sign_in();
  // Mistyped arguments are the command layer's plain texts, never an IpcError.
  for (const OrderedJson& args :
       {OrderedJson{{"enabled", true}, {"thresholdCredits", 12.5}, {"refillCredits", 1}, {"monthlyLimitCents", 1}},
        OrderedJson{{"enabled", true}, {"thresholdCredits", "100"}, {"refillCredits", 1}, {"monthlyLimitCents", 1}}}) {
    // A fractional number and a numeric string are both refused where an integer is wanted. The
    // error is a bare JSON string, so a quote and not a brace follows "err:", and it names the
    // argument as the UI spells it, not as the request body does.
    const std::string got = answer("billing_auto_refill_set", args);
    EXPECT_TRUE(got.starts_with(R"(err:"invalid args `thresholdCredits` for command `billing_auto_refill_set`)")) << got;
  }
  EXPECT_TRUE(answer("billing_team_set_auto_join", {{"enabled", "false"}}).starts_with(R"(err:"invalid args `enabled`)"));
  // A period of the wrong type is a fault, whereas the table test shows an unrecognised string or
  // null falling back to "monthly".
  EXPECT_TRUE(answer("billing_checkout_url", {{"plan", "p"}, {"period", 1}}).starts_with(R"(err:"invalid args `period`)"));
  // sign_in() cleared the record, so this speaks for the mistyped calls after it: arguments are
  // checked before a request goes out.
  EXPECT_TRUE(billing_requests().empty());
  EXPECT_EQ(session->finish(), 0);
}

// Replaces SetUp() rather than adding to it, so start() runs once and the session is launched with
// the placeholder base from the beginning.
class HeadlessBillingUnconfigured : public HeadlessBilling {
 protected:
  // The blanks around the address are deliberate input: the placeholder has to be recognised in
  // spite of them.
  void SetUp() override { start(" https://REPLACE_ME.example "); }
};

TEST_F(HeadlessBillingUnconfigured, APlaceholderBaseAnswersBeforeAnythingIsSent) {
  // Asked while signed out, yet the answer is notConfigured and not notSignedIn: the configuration
  // is checked before the sign-in state.
  EXPECT_EQ(answer("billing_plans"), R"(err:{"kind":"notConfigured","statusCode":null,"message":"backend not configured"})");
  // Sign-in still works because only the billing base is replaced; the other endpoints keep
  // pointing at the fake service.
  sign_in();
  EXPECT_EQ(answer("billing_checkout_url", {{"plan", "p"}}),
            R"(err:{"kind":"notConfigured","statusCode":null,"message":"backend not configured"})");
  EXPECT_TRUE(billing_requests().empty());
  EXPECT_EQ(session->finish(), 0);
}

}  // namespace
}  // namespace tallowmere::test
