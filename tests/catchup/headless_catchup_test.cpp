// The catch-up, mail-thread and writing-profile commands through `tallowmere
// --headless` against the fake service: each command's request in the
// journal and its answer, and which failures the program tries again.
#include <gtest/gtest.h>

#include <memory>

#include "support/endpoints.h"
#include "support/fake_service.h"
#include "support/headless_session.h"
#include "support/headless_sign_in.h"
#include "support/routes_auth.h"
#include "support/routes_catchup.h"
#include "support/routes_chat.h"
#include "support/temp_dir.h"

namespace tallowmere::test {
namespace {

using json::OrderedJson;

class HeadlessCatchup : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(svc.start({.tls = true}).has_value());
    OpenIdProvider::install(svc);
    chat.install(svc);
    FakeCatchup::install(catchup, svc);
    ASSERT_TRUE(write_endpoints_file(endpoints_for(svc), files / "endpoints.json").has_value());
    session = std::make_unique<HeadlessSession>(std::vector<std::string>{"--endpoints", (files / "endpoints.json").string()});
    auto user = sign_in_through_driver(*session, svc);
    ASSERT_TRUE(user.has_value()) << user.error();
    svc.clear();
  }

  std::string ok(const OrderedJson& answer) {
    EXPECT_TRUE(answer.contains("ok")) << json::dump(answer);
    return answer.contains("ok") ? json::dump(answer["ok"]) : "";
  }
  std::string err(const OrderedJson& answer) {
    EXPECT_TRUE(answer.contains("err")) << json::dump(answer);
    return answer.contains("err") && answer["err"].is_string() ? answer["err"].get<std::string>() : "";
  }
  // "METHOD target" of every request since the last clear.
  std::vector<std::string> sent() const {
    std::vector<std::string> out;
    for (const auto& r : svc.requests()) out.push_back(r.method + " " + r.target);
    return out;
  }

  FakeService svc;
  FakeChatApi chat;
  std::shared_ptr<FakeCatchup> catchup = std::make_shared<FakeCatchup>();
  TempDir files;
  std::unique_ptr<HeadlessSession> session;
};

TEST_F(HeadlessCatchup, SuppressionsMailThreadsAndTheWritingProfile) {
  EXPECT_EQ(ok(session->call("list_catchup_suppressions")), "[]");
  EXPECT_EQ(ok(session->call("create_catchup_suppression",
                             OrderedJson{{"senderEmail", " news@shop.example "}, {"senderName", "Shop"},
                                         {"subject", nullptr}, {"snippet", "  "}})),
            R"({"suppression":{"id":"sup-1","senderEmail":"news@shop.example","domain":"shop.example","label":"Shop","ruleText":null,"createdAt":"2026-12-01T10:00:00Z"},"deduped":false})");
  EXPECT_EQ(ok(session->call("list_catchup_suppressions")),
            R"([{"id":"sup-1","senderEmail":"news@shop.example","domain":"shop.example","label":"Shop","ruleText":null,"createdAt":"2026-12-01T10:00:00Z"}])");
  EXPECT_EQ(ok(session->call("delete_catchup_suppression", OrderedJson{{"id", " sup-1 "}})), "null");
  EXPECT_EQ(err(session->call("delete_catchup_suppression", OrderedJson{{"id", " "}})), "decode: missing_suppression_id");
  EXPECT_EQ(err(session->call("create_catchup_suppression", OrderedJson{{"senderEmail", "\t"}})),
            "decode: missing_sender_email");

  catchup->put_thread("gmail", "th/1", {{"thread_id", "th/1"}, {"messages", {{{"message_id", "m1"}, {"body", "Hi"}}}}});
  EXPECT_EQ(ok(session->call("fetch_mail_thread", OrderedJson{{"provider", "gmail"}, {"threadId", " th/1 "}})),
            R"({"thread_id":"th/1","messages":[{"message_id":"m1","from":null,"to":null,"cc":null,"subject":null,"date":null,"rfc_message_id":null,"body":"Hi"}],"source":"","account_email":null})");
  EXPECT_EQ(err(session->call("fetch_mail_thread",
                              OrderedJson{{"provider", "outlook"}, {"threadId", "nope"}, {"account", "a@b"}})),
            R"(http 404: {"error":"thread not found"})");
  EXPECT_EQ(err(session->call("fetch_mail_thread", OrderedJson{{"provider", "Outlook"}, {"threadId", "x"}})),
            "decode: unknown mail provider: Outlook");

  EXPECT_EQ(ok(session->call("voice_profile_rebuild")),
            R"({"ok":true,"built":[{"channel":"gmail","category":"work","sampleCount":12},{"channel":"slack","category":"work","sampleCount":12}]})");
  EXPECT_EQ(ok(session->call("voice_profile_set_override", OrderedJson{{"key", "noEmoji"}, {"value", true}})), "null");
  EXPECT_EQ(err(session->call("voice_profile_set_override", OrderedJson{{"key", " "}, {"value", true}})),
            "override key is empty");
  EXPECT_TRUE(err(session->call("voice_profile_set_override", OrderedJson{{"key", "k"}, {"value", "yes"}}))
                  .starts_with("invalid args `value` for command `voice_profile_set_override`"));

  std::vector<std::string> expected = {
      "GET /chat/catchup/suppressions",          "POST /chat/catchup/suppressions",
      "GET /chat/catchup/suppressions",          "DELETE /chat/catchup/suppressions/sup-1",
      "POST /v1/tools/gmail_get_thread",         "POST /v1/tools/outlook_get_thread",
      "POST /v1/voice/build"};
  for (int i = 0; i < 8; ++i) expected.push_back("POST /v1/voice/profile");
  EXPECT_EQ(sent(), expected);
  const auto requests = svc.requests();
  EXPECT_EQ(requests[1].body, R"({"sender_email":"news@shop.example","sender_name":"Shop"})");
  EXPECT_EQ(requests[4].body, R"({"thread_id":"th/1"})");
  EXPECT_EQ(requests[5].body, R"({"account":"a@b","thread_id":"nope"})");
  EXPECT_EQ(requests.back().body,
            R"({"action":"set_overrides","category":"unknown","channel":"slack","overrides":{"noEmoji":true}})");
  EXPECT_EQ(catchup->overrides().size(), 8u);
  EXPECT_EQ(session->finish(), 0);
}

TEST_F(HeadlessCatchup, BusyServiceIsAskedThreeTimesARefusalOnce) {
  for (int i = 0; i < 3; ++i) svc.enqueue("DELETE", "/chat/catchup/suppressions/*", Reply::text(503, "busy"));
  EXPECT_EQ(err(session->call("delete_catchup_suppression", OrderedJson{{"id", "a/b%"}})), "http 503: busy");
  EXPECT_EQ(sent(), std::vector<std::string>(3, "DELETE /chat/catchup/suppressions/a%2Fb%25"));

  svc.clear();
  svc.enqueue("GET", "/chat/catchup/suppressions", Reply::text(400, "bad"));
  EXPECT_EQ(err(session->call("list_catchup_suppressions")), "http 400: bad");
  for (int i = 0; i < 3; ++i) svc.enqueue("POST", "/v1/voice/build", Reply::text(503, "later"));
  EXPECT_EQ(err(session->call("voice_profile_rebuild")), "http 503: later");
  // Mail threads are a tool call: asked once, whatever the answer.
  svc.enqueue("POST", "/v1/tools/gmail_get_thread", Reply::text(503, "later"));
  EXPECT_EQ(err(session->call("fetch_mail_thread", OrderedJson{{"provider", "gmail"}, {"threadId", "t"}})),
            "http 503: later");
  EXPECT_EQ(sent(), (std::vector<std::string>{"GET /chat/catchup/suppressions", "POST /v1/voice/build",
                                              "POST /v1/voice/build", "POST /v1/voice/build",
                                              "POST /v1/tools/gmail_get_thread"}));
  EXPECT_EQ(session->finish(), 0);
}

}  // namespace
}  // namespace tallowmere::test
