// One chat turn end to end against the fake chat API and the fake assistant
// host: the typed message is indexed and written through byte for byte, the
// reply streams in order after waking the host, and the next sync brings the
// message into the store.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "backend/chat.h"
#include "backend/chat_stream.h"
#include "chat/index.h"
#include "chat_fixture.h"
#include "support/routes_chat.h"

namespace tallowmere::backend {
namespace {

// Reads the created_at that sending put into the index. The test cannot know this time beforehand.
// For an id that is not indexed it returns an empty string, so the comparison fails instead of
// reading an empty optional.
std::string lookup_indexed_message_or_empty(const std::string& id) {
  auto entry = chat::lookup_indexed_message(id);
  return entry ? entry->created_at : std::string();
}

class TurnTest : public test::ChatFixture {
 protected:
  // The base set-up goes first. After that http is replaced by a client that is given the CA file
  // of host_svc, which speaks TLS.
  void SetUp() override {
    ChatFixture::SetUp();
    ASSERT_TRUE(host_svc.start({.tls = true}).has_value());
    http = HttpClient::create(backend_http_settings(host_svc.ca_file())).value();
    api.install(svc);
    host.install(svc, host_svc);
  }
  test::FakeService host_svc;
  test::FakeChatApi api;
  test::FakeAssistantHost host;
};

TEST_F(TurnTest, TypedMessageIsSentStreamedAndSynced) {
  auto c = client();
  c->replace_connection_host(host_svc.host_and_port());
  // The host stays asleep for the first probes. However many it takes, the stream must report a
  // single "waking" chunk ahead of the text.
  host.sleep_until_probes(2);
  host.script_reply(test::FakeAssistantHost::reply_events({"Hi", " there", "!"}), {3, 17, 18, 60, 61, 62});

  auto sent = send_user_message(*c, "thread-1", "Hello \"Kelu\"", {}).value();
  ASSERT_EQ(api.messages("thread-1").size(), 1u);
  // Compared as text, not as parsed JSON, so key order, escaped quotes and the empty attachment
  // list all count.
  EXPECT_EQ(svc.requests().back().body,
            R"({"attachment_ids":[],"body_plaintext":"Hello \"Kelu\"","created_at":")" +
                lookup_indexed_message_or_empty(sent.user_message_id) + R"(","id":")" + sent.user_message_id +
                R"(","kind":"text","role":"user","status":"sent"})");

  std::vector<std::string> chunks;
  // The assistant id returned by the send is passed on here and comes back as messageId in every
  // chunk.
  auto ended = open_stream(*c, {sent.assistant_message_id, "thread-1", {{{"role", "user"}, {"content", "Hello"}}}, {}},
                           [&](const json::OrderedJson& chunk) { chunks.push_back(json::dump(chunk)); });
  ASSERT_TRUE(ended.has_value()) << backend_error_to_string(ended.error());
  const std::string id = sent.assistant_message_id;
  // The order matters: waking, the pieces, then done, whose finalBody is the pieces joined, "Hi" +
  // " there" + "!".
  EXPECT_EQ(chunks, (std::vector<std::string>{
                        R"({"kind":"waking","messageId":")" + id + "\"}",
                        R"({"kind":"delta","messageId":")" + id + R"(","text":"Hi"})",
                        R"({"kind":"delta","messageId":")" + id + R"(","text":" there"})",
                        R"({"kind":"delta","messageId":")" + id + R"(","text":"!"})",
                        R"({"kind":"done","messageId":")" + id + R"(","finalBody":"Hi there!","inputTokens":10,"outputTokens":3})",
                    }));

  // Only the user's message comes back, under the id given when it was sent.
  auto thread = sync_session_messages(*c, "thread-1");
  ASSERT_TRUE(thread.has_value());
  ASSERT_EQ(thread->size(), 1u);
  EXPECT_EQ((*thread)[0].id, sent.user_message_id);
  EXPECT_EQ((*thread)[0].body, "Hello \"Kelu\"");
}

}  // namespace
}  // namespace tallowmere::backend
