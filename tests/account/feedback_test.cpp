/*
 * Checks what a feedback report puts on the wire and when none is sent. The tests run the
 * submit_feedback command through the fixture and then read the requests that the fake service
 * recorded. Signed-out calls and unknown kinds must stop before the network, and a service error
 * must surface after a single attempt.
 */
#include <gtest/gtest.h>

#include <regex>

#include "account_fixture.h"
#include "backend/feedback.h"

namespace tallowmere::test {
namespace {

using J = nlohmann::json;

class FeedbackTest : public AccountFixture {};

TEST(Versions, AppAndOperatingSystem) {
  EXPECT_TRUE(std::regex_match(backend::app_version(), std::regex(R"(\d+\.\d+\.\d+)"))) << backend::app_version();
  EXPECT_TRUE(std::regex_match(backend::os_version(), std::regex(R"(Linux( \S+)?)"))) << backend::os_version();
}

TEST_F(FeedbackTest, BodyCarriesVersionsAndTheUsersEmailInKeyOrder) {
  svc.on("POST", "/v1/feedback", Reply::empty(201));
  struct Case { std::optional<std::string> email; std::string kind, title, message; bool from_email; };
  const Case cases[] = {
      {"ann@example.com", "bug", "Crash", "It broke\nbadly", true},
      {"", "question", "", "", false},  // an empty claim is left out
      {std::nullopt, "feature", "Idea", "More", false},
  };
  for (const auto& c : cases) {
    sign_in("user-1", c.email);
    // Drops the requests recorded so far but keeps the route set above, so the count of one
    // belongs to this case alone.
    svc.clear();
    auto reply = invoke("submit_feedback", {{"kind", c.kind}, {"title", c.title}, {"message", c.message}});
    ASSERT_TRUE(reply.has_value()) << rejection_text(reply);
    EXPECT_TRUE(reply->is_null());
    const auto requests = svc.requests();
    ASSERT_EQ(requests.size(), 1u);
    const auto& request = requests[0];
    EXPECT_EQ(request.bearer(), "access-1");
    J expected = {{"app_version", backend::app_version()}, {"kind", c.kind},        {"message", c.message},
                  {"os_version", backend::os_version()},   {"title", c.title}};
    // Added last, yet it lands between app_version and kind, because nlohmann::json keeps object
    // keys sorted.
    if (c.from_email) expected["from_email"] = *c.email;
    EXPECT_EQ(request.body, expected.dump());  // sorted keys, compact
  }
}

TEST_F(FeedbackTest, RefusedReportsSendNothingAndFailuresAreNotRetried) {
  EXPECT_EQ(rejection_text(invoke("submit_feedback", {{"kind", "bug"}, {"title", "t"}, {"message", "m"}})),
            "not signed in");
  sign_in();
  for (std::string kind : {"Bug", "idea", ""}) {
    EXPECT_EQ(rejection_text(invoke("submit_feedback", {{"kind", kind}, {"title", "t"}, {"message", "m"}})),
              "unknown feedback kind: " + kind);
  }
  // Signed out for the access token even though an ID token is still stored.
  ASSERT_TRUE(store->remove("access_token").has_value());
  // A far expiry leaves the missing access token as the reason for the refusal.
  store->set("expires_at", "99999999999");
  EXPECT_EQ(rejection_text(invoke("submit_feedback", {{"kind", "bug"}, {"title", "t"}, {"message", "m"}})),
            "not signed in");
  // Covers the five calls above: one signed out, three with a bad kind, one without the access
  // token.
  EXPECT_EQ(svc.requests("POST", "/v1/feedback").size(), 0u);

  // Puts back the access token removed above; otherwise the 503 would never be reached.
  sign_in();
  svc.on("POST", "/v1/feedback", Reply::text(503, "busy"));
  EXPECT_EQ(rejection_text(invoke("submit_feedback", {{"kind", "bug"}, {"title", "t"}, {"message", "m"}})),
            "http 503: busy");
  EXPECT_EQ(svc.requests("POST", "/v1/feedback").size(), 1u);
}

}  // namespace
}  // namespace tallowmere::test
