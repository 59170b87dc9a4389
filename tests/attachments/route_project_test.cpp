// Project routing: the request as the service sees it, the reply's reading
// rules, and the failures as their texts. Sent once, whatever happens.
#include <gtest/gtest.h>

#include "attachments_fixture.h"
#include "backend/chat_route.h"

namespace tallowmere::test {
namespace {

class RouteProjectTest : public AttachmentsFixture {
 protected:
  // Fixes the transcript and the thread id, which the forwarding test looks for in the body. Only
  // the projects vary, and tests that don't care about them send an empty array.
  std::expected<backend::ProjectRoute, backend::BackendError> route(const json::Json& projects = json::Json::array()) {
    return backend::route_project(*client(), "plan the offsite", "thread-9", projects);
  }
};

TEST_F(RouteProjectTest, ReadsTheReply) {
  struct Case {
    std::string reply;
    std::string result;
  };
  // Each field is read by itself and falls back alone: an empty id becomes null, a confidence that
  // is no number becomes 0.0, and a reason that is no string becomes "". The camel-case key is not
  // accepted in a reply although it is the one written out. An integer confidence of 1 comes out
  // as 1.0.
  const std::vector<Case> cases = {
      {R"({"suggested_project_id":"p1","confidence":1})", R"({"suggestedProjectId":"p1","confidence":1.0,"reason":""})"},
      {R"({"suggested_project_id":"","confidence":0.25,"reason":"why"})",
       R"({"suggestedProjectId":null,"confidence":0.25,"reason":"why"})"},
      {R"({"suggested_project_id":"p2","confidence":"high","reason":7})",
       R"({"suggestedProjectId":"p2","confidence":0.0,"reason":""})"},
      {R"({"suggestedProjectId":"camel","confidence":0.5})",
       R"({"suggestedProjectId":null,"confidence":0.5,"reason":""})"},
      {R"([1,2])", R"({"suggestedProjectId":null,"confidence":0.0,"reason":""})"},
  };
  for (const auto& c : cases) {
    svc.enqueue("POST", "/v1/route-project", Reply::text(200, c.reply, "application/json"));
    auto routed = route();
    // Valid JSON of the wrong shape, even an array, still counts as a reply. Only text that does
    // not parse is an error, as the failure test shows.
    ASSERT_TRUE(routed) << c.reply;
    EXPECT_EQ(backend::project_route_json(*routed).dump(), c.result) << c.reply;
  }
}

TEST_F(RouteProjectTest, ForwardsProjectsUnchanged) {
  install_route_project(svc, {{"suggested_project_id", "p"}, {"confidence", 0.9}, {"reason", "r"}});
  // An object and a null go through as well as an array, so the routing call must not check or
  // reshape what it is given.
  for (const json::Json& projects : {json::Json::parse(R"([{"id":"p","name":"P","z":1,"a":2}])"),
                                     json::Json::parse(R"({"b":[],"a":null})"), json::Json(nullptr)}) {
    // Forgets the previous round's request, so that the count below is this round's. The installed
    // reply stays in place.
    svc.clear();
    ASSERT_TRUE(route(projects));
    auto sent = svc.requests("POST", "/v1/route-project");
    ASSERT_EQ(sent.size(), 1u);
    // Routing sends the id token; the upload requests send the access token, "acc-1", instead.
    EXPECT_EQ(sent[0].bearer(), "id-1");
    EXPECT_EQ(sent[0].header("content-type"), "application/json");
    // The body is compared byte for byte, which fixes the order of the outer keys:
    // current_thread_id, projects, transcript.
    EXPECT_EQ(sent[0].body, R"({"current_thread_id":"thread-9","projects":)" + json::dump(projects) +
                                R"(,"transcript":"plan the offsite"})");
  }
}

TEST_F(RouteProjectTest, FailuresAreSentOnceAndShownAsText) {
  struct Case {
    Reply reply;
    std::string text;
  };
  // The status and the body go into the text as they are, so an empty body leaves "http 500: "
  // with its trailing blank. A 200 that is not JSON names the request's URL instead.
  const std::vector<Case> cases = {
      {Reply::text(500, "upstream"), "http 500: upstream"},
      {Reply::empty(500), "http 500: "},
      {Reply::text(401, "expired"), "http 401: expired"},
      {Reply::text(200, "not json", "application/json"),
       "error decoding response body for url (" + svc.base_url() + "/v1/route-project)"},
  };
  for (const auto& c : cases) {
    svc.clear();
    svc.enqueue("POST", "/v1/route-project", c.reply);
    auto routed = route();
    ASSERT_FALSE(routed);
    EXPECT_EQ(backend::backend_error_to_string(routed.error()), c.text);
    EXPECT_EQ(svc.requests("POST", "/v1/route-project").size(), 1u);
  }
}

TEST_F(RouteProjectTest, AnExpiredSessionStillSendsTheStoredToken) {
  // Ten seconds in the past by the test's own clock, so the session counts as expired whatever the
  // real time is.
  ASSERT_TRUE(store->set("expires_at", std::to_string(clock->unix_seconds() - 10)));
  ASSERT_TRUE(store->set("refresh_token", "r-1"));
  // Makes any refresh fail. The request must then go out with the stored token and leave the
  // verdict to the service, whose 401 is the error shown.
  svc.on("POST", "/oauth2/token", Reply::json(500, {{"error", "down"}}));
  svc.enqueue("POST", "/v1/route-project", Reply::text(401, "token expired"));
  auto routed = route();
  ASSERT_FALSE(routed);
  EXPECT_EQ(backend::backend_error_to_string(routed.error()), "http 401: token expired");
  auto sent = svc.requests("POST", "/v1/route-project");
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(sent[0].bearer(), "id-1");
}

TEST_F(RouteProjectTest, NotConfiguredOrNotSignedIn) {
  auto routed = backend::route_project(*client("REPLACE_ME"), "t", "c", json::Json::array());
  ASSERT_FALSE(routed);
  EXPECT_EQ(backend::backend_error_to_string(routed.error()), "backend not configured");
  // Only the id token is removed. The client is configured this time, so the missing token alone
  // decides the error.
  ASSERT_TRUE(store->remove("id_token"));
  routed = route();
  ASSERT_FALSE(routed);
  EXPECT_EQ(backend::backend_error_to_string(routed.error()), "not signed in");
  // Covers both calls: each is refused before anything is sent.
  EXPECT_EQ(svc.request_count(), 0u);
}

}  // namespace
}  // namespace tallowmere::test
