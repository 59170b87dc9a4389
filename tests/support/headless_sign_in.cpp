/*
 * Takes a headless driver through a browser sign-in and builds a test fixture on top of it. The
 * login command stays unanswered while its page URL is picked from the output, followed against
 * the fake service, and the resulting callback sent back as a deep link; only then is the answer
 * awaited. The fixture starts service, routes, endpoints file and driver in that order, since each
 * step uses the one before.
 */
#include "support/headless_sign_in.h"

#include "support/endpoints.h"
#include "support/routes_auth.h"

namespace tallowmere::test {

std::expected<json::OrderedJson, std::string> sign_in_through_driver(HeadlessSession& session,
                                                                     const FakeService& svc) {
  // A text id cannot equal the numbers that HeadlessSession::call() gives out.
  const json::OrderedJson id = "sign-in";
  session.call_async(id, "login", json::OrderedJson{{"native", true}});
  std::string url;
  while (url.empty()) {
    json::OrderedJson line = session.next();
    if (line.is_null()) return std::unexpected(std::string("the driver never opened the sign-in page"));
    // An answer at this point means that login ended without opening a page; without this check
    // the loop would wait for a URL until the deadline.
    if (line.contains("id") && line["id"] == id) return std::unexpected("login answered early: " + json::dump(line));
    if (line.value("sim", "") == "open") url = line["url"].get<std::string>();
    else session.keep(std::move(line));
  }
  auto callback = follow_sign_in(svc, url);
  if (!callback) return std::unexpected("sign-in page: " + callback.error());
  session.send_json(json::OrderedJson{{"deeplink", {*callback}}});
  // The answer may come after other lines; answer() leaves those in seen().
  json::OrderedJson answer = session.answer(id);
  if (!answer.contains("ok")) return std::unexpected("login failed: " + json::dump(answer));
  return answer["ok"];
}

}  // namespace tallowmere::test

namespace tallowmere::test {

void HeadlessSignedIn::SetUp() {
  ASSERT_TRUE(svc.start({.tls = true, .extra_dns_names = extra_dns_names()}).has_value());
  provider = OpenIdProvider::install(svc);
  // Runs before the driver starts, so the test's routes are there for its first request.
  install_routes();
  ASSERT_TRUE(write_endpoints_file(endpoints_for(svc), files / "endpoints.json").has_value());
  session = std::make_unique<HeadlessSession>(
      std::vector<std::string>{"--endpoints", (files / "endpoints.json").string()}, session_env());
  auto user = sign_in_through_driver(*session, svc);
  ASSERT_TRUE(user.has_value()) << user.error();
}

std::string HeadlessSignedIn::ok(const json::OrderedJson& answer) {
  EXPECT_TRUE(answer.contains("ok")) << json::dump(answer);
  return answer.contains("ok") ? json::dump(answer["ok"]) : "";
}

std::string HeadlessSignedIn::err(const json::OrderedJson& answer) {
  EXPECT_TRUE(answer.contains("err")) << json::dump(answer);
  return answer.contains("err") && answer["err"].is_string() ? answer["err"].get<std::string>() : "";
}

void HeadlessSignedIn::TearDown() {
  // The driver goes first, so that it does not lose its service while still running. After a SetUp
  // that failed early the pointer is null and this does nothing.
  session.reset();
  svc.stop();
}

}  // namespace tallowmere::test
