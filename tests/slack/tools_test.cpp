// The Slack tool calls: what their readers accept, and the one POST each
// makes, against the fake service.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "slack/tools.h"
#include "slack_fixture.h"

namespace tallowmere::slack {
namespace {

using nlohmann::json;
using test::Reply;

// Exercises the Slack tool calls from two sides. The table tests hand raw JSON bodies to the two
// reply readers and state which must be refused, so the accepted shape is fixed without any
// network. The fixture tests then go through a real client to the fake service, comparing both the
// returned value or error kind and the requests the service recorded. Replies are prepared before
// the call that consumes them, and request counts are what prove that nothing was retried or sent
// too early.
TEST(SlackToolReplies, ThreadPagesAreReadStrictly) {
  struct Case {
    std::string body;
    bool ok;
  };
  // A key may be left out, but null passes only for some: a message's user, text, thread_ts and
  // reply_count take it, while ts, messages, has_more and source do not. Unknown keys such as x
  // and files are skipped, and a repeated key is refused even when both values agree. The count
  // must be an unsigned 32-bit integer: 4294967295 passes, while 4294967296, -1 and 1.0 fail.
  const std::vector<Case> cases = {
      {R"({})", true},
      {R"({"messages":[{"ts":"1.5","user":null,"text":null,"thread_ts":null,"reply_count":null,"files":[1]}],"has_more":true,"source":"live","x":1})",
       true},
      {R"({"messages":[{"reply_count":4294967295}]})", true},
      {R"({"messages":[{"ts":null}]})", false},
      {R"({"messages":[{"reply_count":-1}]})", false},
      {R"({"messages":[{"reply_count":4294967296}]})", false},
      {R"({"messages":[{"reply_count":1.0}]})", false},
      {R"({"messages":[{"ts":1}]})", false},
      {R"({"messages":[{"ts":"1","ts":"2"}]})", false},
      {R"({"messages":null})", false},
      {R"({"messages":{}})", false},
      {R"({"messages":["x"]})", false},
      {R"({"has_more":null})", false},
      {R"({"source":null})", false},
      {R"({"source":"live","source":"live"})", false},
      {R"([])", false},
      {R"({"messages":[]} trailing)", false},
  };
  for (const auto& c : cases) EXPECT_EQ(parse_slack_thread_response(c.body).has_value(), c.ok) << c.body;

  // Absent strings read as empty and an absent has_more as false, but text stays optional: the
  // second message's null gives no value rather than "".
  auto page = parse_slack_thread_response(R"({"messages":[{"text":"hi"},{"ts":"2","text":null}]})").value();
  ASSERT_EQ(page.messages.size(), 2u);
  EXPECT_EQ(page.messages[0].ts, "");
  EXPECT_EQ(page.messages[0].text, "hi");
  EXPECT_FALSE(page.messages[1].text.has_value());
  EXPECT_EQ(page.source, "");
  EXPECT_FALSE(page.has_more);
}

TEST(SlackToolReplies, SearchRepliesAreReadStrictly) {
  struct Case {
    std::string body;
    bool ok;
  };
  // Hits are looser than thread messages: here ts may be null too. Wrong types and repeated keys
  // still refuse the whole reply.
  const std::vector<Case> cases = {
      {R"({})", true},
      {R"({"hits":[{}],"source":"live"})", true},
      {R"({"hits":[{"channel_id":null,"ts":null,"text":null,"thread_ts":null,"user":null,"username":null,"permalink":null,"last_from_me":null}]})",
       true},
      {R"({"hits":[{"last_from_me":"no"}]})", false},
      {R"({"hits":[{"permalink":3}]})", false},
      {R"({"hits":[{"ts":"1","ts":"1"}]})", false},
      {R"({"hits":null})", false},
      {R"({"source":null})", false},
  };
  for (const auto& c : cases) EXPECT_EQ(parse_slack_search_response(c.body).has_value(), c.ok) << c.body;
}

class SlackToolCallTest : public test::SlackFixture {
 protected:
  // Only the contacts base varies. The chat base stays on the fake service, so a call that fell
  // back to it would show up in the request count.
  std::shared_ptr<backend::BackendClient> client_with_contacts_base(std::string base) {
    backend::BackendConfig config;
    config.contacts_api_base = std::move(base);
    config.chat_api_base = svc.base_url();
    return backend::BackendClient::create({.config = config, .http = http, .store = store, .clock = clock});
  }
};

TEST_F(SlackToolCallTest, OnePostWithTheAccessTokenAndNoRetry) {
  slack_tools->set_thread("C1", "1.0", test::FakeSlackTools::thread_page({test::FakeSlackTools::message("2.0", "yo")}));
  const json body = {{"channel", "C1"}, {"thread_ts", "1.0"}, {"limit", 50}};
  auto page = slack_get_thread(*client(), body);
  ASSERT_TRUE(page.has_value()) << backend::backend_error_to_string(page.error());
  ASSERT_EQ(page->messages.size(), 1u);
  EXPECT_EQ(page->source, "live");
  auto sent = svc.requests("POST", "/v1/tools/slack_get_thread");
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(sent[0].bearer(), "acc-1");
  // Compared as parsed JSON, so the arguments must arrive unchanged but their key order is free.
  EXPECT_EQ(sent[0].json(), body);
  EXPECT_EQ(sent[0].header("content-type"), "application/json");

  svc.enqueue("POST", "/v1/tools/slack_search", Reply::text(503, "slack is down"));
  auto failed = slack_search(*client(), {{"mode", "unreplied_dms"}});
  ASSERT_FALSE(failed.has_value());
  EXPECT_EQ(backend::backend_error_to_string(failed.error()), "http 503: slack is down");
  // A retry after the 503 would make this 2. It is checked before the next search, which adds a
  // request to the same path.
  EXPECT_EQ(svc.requests("POST", "/v1/tools/slack_search").size(), 1u);

  // The status is a success, so the failure can only come from the reader refusing a null hits.
  svc.enqueue("POST", "/v1/tools/slack_search", Reply::json(200, {{"hits", nullptr}}));
  auto unreadable = slack_search(*client(), {{"mode", "unreplied_dms"}});
  ASSERT_FALSE(unreadable.has_value());
  EXPECT_EQ(unreadable.error().kind, backend::BackendError::Kind::Decode);
}

TEST_F(SlackToolCallTest, NothingIsSentWithoutABaseOrAToken) {
  // Empty, blank and placeholder bases all count as not configured.
  for (std::string base : {"", "  \t", "https://REPLACE_ME.example"}) {
    auto reply = slack_get_thread(*client_with_contacts_base(base), json::object());
    ASSERT_FALSE(reply.has_value());
    EXPECT_EQ(reply.error().kind, backend::BackendError::Kind::NotConfigured) << base;
  }
  ASSERT_TRUE(store->remove("access_token"));
  auto reply = slack_search(*client(), json::object());
  ASSERT_FALSE(reply.has_value());
  EXPECT_EQ(reply.error().kind, backend::BackendError::Kind::NotSignedIn);
  // Covers all four calls above: three without a usable base and one without a token.
  EXPECT_EQ(svc.request_count(), 0u);

  // Surrounding blanks are trimmed but a trailing slash is kept, hence the double slash.
  EXPECT_EQ(tool_url(" https://h.example/ ", "slack_search").value(), "https://h.example//v1/tools/slack_search");
}

}  // namespace
}  // namespace tallowmere::slack
