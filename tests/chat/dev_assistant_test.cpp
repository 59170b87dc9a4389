// The development service end to end through `tallowmere --headless`: the
// route families as the standalone service installs them, a new user signs
// in, provisions the assistant, and talks to the echo assistant, whose
// reply streams word by word from the host the instance reports, wakes it
// from sleep, and reaches the thread through message sync afterwards.
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "support/endpoints.h"
#include "support/fake_service.h"
#include "support/headless_session.h"
#include "support/headless_sign_in.h"
#include "support/routes.h"
#include "support/routes_account.h"
#include "support/routes_chat.h"
#include "support/temp_dir.h"

namespace tallowmere::test {
namespace {

using json::OrderedJson;

constexpr const char* k_chunk_event = "tallowmere://chat-stream-chunk";

class DevServiceConversation : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(svc.start({.tls = true}).has_value());
    install_route_families(world);
    ASSERT_TRUE(write_endpoints_file(endpoints_for(svc), files / "endpoints.json").has_value());
    session = std::make_unique<HeadlessSession>(std::vector<std::string>{"--endpoints", (files / "endpoints.json").string()});
    auto user = sign_in_through_driver(*session, svc);
    ASSERT_TRUE(user.has_value()) << user.error();
  }

  // The chunks of one reply, in order.
  std::vector<OrderedJson> chunks_of(const std::string& message_id) const {
    std::vector<OrderedJson> out;
    for (const auto& chunk : session->events(k_chunk_event)) {
      if (chunk.value("messageId", "") == message_id) out.push_back(chunk);
    }
    return out;
  }

  // Sends `body` on the thread with `history` before it and streams the
  // reply; the reply's chunks.
  std::vector<OrderedJson> turn(const std::string& body, OrderedJson& history) {
    OrderedJson sent = session->call("send_message", OrderedJson{{"sessionId", "dev-thread"}, {"body", body}});
    EXPECT_TRUE(sent.contains("ok")) << json::dump(sent);
    if (!sent.contains("ok")) return {};
    const std::string reply_id = sent["ok"]["assistantMessageId"].get<std::string>();
    history.push_back({{"role", "user"}, {"content", body}});
    OrderedJson streamed = session->call(
        "open_stream", OrderedJson{{"messageId", reply_id}, {"sessionId", "dev-thread"}, {"messages", history}});
    EXPECT_TRUE(streamed.contains("ok")) << json::dump(streamed) << session->stderr_text();
    auto chunks = chunks_of(reply_id);
    if (!chunks.empty() && chunks.back().value("kind", "") == "done") {
      history.push_back({{"role", "assistant"}, {"content", chunks.back()["finalBody"]}});
    }
    return chunks;
  }

  FakeService svc;
  RouteWorld world{.service = &svc, .development = true};
  TempDir files;
  std::unique_ptr<HeadlessSession> session;
};

TEST_F(DevServiceConversation, ANewUserProvisionsAndTheReplyStreamsWordByWord) {
  // A new user has no instance until they set one up.
  OrderedJson before = session->call("instance_current");
  ASSERT_TRUE(before.contains("err")) << json::dump(before);
  EXPECT_TRUE(before["err"].get<std::string>().starts_with("http 404")) << json::dump(before);

  OrderedJson provisioned = session->call("instance_provision");
  ASSERT_TRUE(provisioned.contains("ok")) << json::dump(provisioned);
  EXPECT_EQ(provisioned["ok"]["status"], "running");
  // The host it reports is the one that answers: this service.
  EXPECT_EQ(provisioned["ok"]["connectionHost"], svc.host_and_port());

  OrderedJson history = OrderedJson::array();
  auto chunks = turn("Hello there", history);
  ASSERT_GE(chunks.size(), 10u);
  const auto& done = chunks.back();
  ASSERT_EQ(done.value("kind", ""), "done") << json::dump(done);
  const std::string expected =
      EchoAssistant::reply_text(nlohmann::json::array({{{"role", "user"}, {"content", "Hello there"}}}));
  EXPECT_EQ(done["finalBody"], expected);
  EXPECT_NE(expected.find("Development assistant"), std::string::npos);
  EXPECT_NE(expected.find("You said: **Hello there**"), std::string::npos);
  // One word per delta, which put together make the whole reply.
  std::string joined;
  for (std::size_t i = 0; i + 1 < chunks.size(); ++i) {
    ASSERT_EQ(chunks[i].value("kind", ""), "delta") << json::dump(chunks[i]);
    const std::string text = chunks[i]["text"].get<std::string>();
    EXPECT_EQ(text.find(' '), text.find_last_of(' ')) << "more than one word in " << text;
    joined += text;
  }
  EXPECT_EQ(joined, expected);

  // The host files the finished reply with the chat API: the thread's next
  // listing holds both messages.
  OrderedJson listed = session->call("list_messages", OrderedJson{{"sessionId", "dev-thread"}});
  ASSERT_TRUE(listed.contains("ok")) << json::dump(listed);
  ASSERT_EQ(listed["ok"].size(), 2u) << json::dump(listed);
  EXPECT_EQ(listed["ok"][0]["role"], "user");
  EXPECT_EQ(listed["ok"][1]["role"], "assistant");
  EXPECT_EQ(listed["ok"][1]["body"], expected);
}

TEST_F(DevServiceConversation, AnAsleepInstanceWakesAndTheHistoryReachesTheAssistant) {
  ASSERT_TRUE(session->call("instance_provision").contains("ok"));
  ASSERT_EQ(session->call("instance_current")["ok"]["status"], "running");
  OrderedJson history = OrderedJson::array();
  ASSERT_EQ(turn("First", history).back().value("kind", ""), "done");

  ASSERT_EQ(world.account->put_to_sleep(), 1u);
  auto chunks = turn("Second", history);
  ASSERT_FALSE(chunks.empty());
  bool waking = false;
  for (const auto& c : chunks) waking = waking || c.value("kind", "") == "waking";
  EXPECT_TRUE(waking) << "no waking chunk";
  ASSERT_EQ(chunks.back().value("kind", ""), "done") << json::dump(chunks.back());
  // The earlier turn went along: two user messages and one reply.
  EXPECT_NE(chunks.back()["finalBody"].get<std::string>().find("holds 3 messages"), std::string::npos)
      << json::dump(chunks.back());
  EXPECT_GE(svc.requests("GET", "/instance/me").size(), 2u);
}

}  // namespace
}  // namespace tallowmere::test
