// A typed chat turn through `tallowmere --headless`, the way the main
// surface drives it: sign in, bind the assistant host, send the message,
// stream the reply, and list the thread again. Everything runs against the
// fake chat API and the fake assistant host over real HTTPS.
#include <gtest/gtest.h>

#include <memory>
#include <regex>
#include <string>
#include <vector>

#include "support/endpoints.h"
#include "support/fake_service.h"
#include "support/headless_session.h"
#include "support/headless_sign_in.h"
#include "support/routes_auth.h"
#include "support/routes_chat.h"
#include "support/temp_dir.h"
#include "util/fs.h"

namespace tallowmere::test {
namespace {

using json::OrderedJson;

// Drives chat turns by named calls on a HeadlessSession and compares the answers with the chunk
// events it printed and the requests the fake service recorded. One FakeService plays the sign-in
// provider, the chat API and the assistant host, so its log covers all three. The fixture signs in
// and binds the host before a test starts; a test then sets up the host's reply before it opens
// the stream that will fetch it. Replies are told apart by message id, which links a call, its
// chunks and a later cancel.
constexpr const char* k_chunk_event = "tallowmere://chat-stream-chunk";

// regex_match has to cover the whole text, so extra characters around an id fail. The third group
// must start with the version digit 4 and the fourth with 8, 9, a or b; upper-case hex is refused.
bool is_uuid_v4(const std::string& text) {
  static const std::regex pattern("[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}");
  return std::regex_match(text, pattern);
}

class HeadlessChatTurn : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(svc.start({.tls = true}).has_value());
    OpenIdProvider::install(svc);
    api.install(svc);
    host.install(svc, svc);  // the assistant host is served by the same fake
    // The session gets this file's path as an argument, so the file has to be written before the
    // session is made.
    ASSERT_TRUE(write_endpoints_file(endpoints_for(svc), files / "endpoints.json").has_value());
    session = std::make_unique<HeadlessSession>(std::vector<std::string>{"--endpoints", (files / "endpoints.json").string()});
    auto user = sign_in_through_driver(*session, svc);
    ASSERT_TRUE(user.has_value()) << user.error();
    // The main surface reads the instance after sign-in; that binds the host
    // the reply streams from.
    OrderedJson instance = session->call("instance_current");
    // An answer without "ok" fails here rather than crashing: indexing a non-const JSON value adds
    // a null member, and null differs from the host.
    ASSERT_EQ(instance["ok"]["connectionHost"], svc.host_and_port()) << json::dump(instance);
  }

  // The chunk payloads of one reply, in the order the driver printed them.
  std::vector<std::string> chunks_of(const std::string& message_id) const {
    std::vector<std::string> out;
    for (const auto& chunk : session->events(k_chunk_event)) {
      // Dumped to text so that the expectations pin key order and exact bytes, not only the
      // values.
      if (chunk.value("messageId", "") == message_id) out.push_back(json::dump(chunk));
    }
    return out;
  }

  // The last folder is the account's subject, so this path holds only while sign-in uses the
  // default DevUser.
  std::filesystem::path account_folder() const {
    return session->data_home() / "com.tallowmere" / "chat" / DevUser{}.sub;
  }

  FakeService svc;
  FakeChatApi api;
  FakeAssistantHost host;
  TempDir files;
  // Declared last and so destroyed first, while the endpoints file and the service it was pointed
  // at still exist.
  std::unique_ptr<HeadlessSession> session;
};

TEST_F(HeadlessChatTurn, TypedMessageIsWrittenThroughStreamedAndStored) {
  // The quotes must be escaped in JSON while the check mark travels as plain UTF-8, so one body
  // exercises both.
  const std::string body = "Hello \"Kelu\" \u2713";
  OrderedJson sent = session->call("send_message", OrderedJson{{"sessionId", "thread 1/a"}, {"body", body}});
  ASSERT_TRUE(sent.contains("ok")) << json::dump(sent);
  const std::string user_id = sent["ok"]["userMessageId"].get<std::string>();
  const std::string reply_id = sent["ok"]["assistantMessageId"].get<std::string>();
  // Comparing the whole dump also proves that the answer has no further keys.
  EXPECT_EQ(json::dump(sent["ok"]),
            R"({"userMessageId":")" + user_id + R"(","assistantMessageId":")" + reply_id + "\"}");
  EXPECT_TRUE(is_uuid_v4(user_id)) << user_id;
  EXPECT_TRUE(is_uuid_v4(reply_id)) << reply_id;
  EXPECT_NE(user_id, reply_id);

  // The write-through: one POST to the thread's path (the id as one
  // segment), with the byte-sorted body.
  auto posts = svc.requests("POST", "/chat/sessions/thread 1/a/messages");
  ASSERT_EQ(posts.size(), 1u);
  // The lookup above uses the decoded path, where the id's slash looks like a separator. Only the
  // raw target shows that the space went out as %20 and the slash as %2F.
  EXPECT_EQ(posts[0].target, "/chat/sessions/thread%201%2Fa/messages");
  const std::string created_at = posts[0].json().value("created_at", "");
  EXPECT_TRUE(std::regex_match(created_at, std::regex(R"(\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d\.\d{3}Z)"))) << created_at;
  EXPECT_EQ(posts[0].body, R"({"attachment_ids":[],"body_plaintext":"Hello \"Kelu\" )" "\u2713" R"(","created_at":")" +
                               created_at + R"(","id":")" + user_id +
                               R"(","kind":"text","role":"user","status":"sent"})");

  // The reply, cut inside events, inside a UTF-8 sequence and between the
  // final events.
  const std::string events = FakeAssistantHost::reply_events({"Hi", " th\u00e9re", "!"});
  const std::size_t accent = events.find("\u00e9");
  // The numbers are byte offsets. The accented letter takes two bytes, C3 A9, so accent + 1 puts
  // C3 at the end of one piece and A9 at the start of the next; the cut after it leaves "[D"
  // waiting for "ONE]".
  host.script_reply(events, {3, 17, 18, accent + 1, events.find("[DONE]") + 2, events.size() - 3});
  OrderedJson streamed = session->call(
      "open_stream", OrderedJson{{"messageId", reply_id},
                                 {"sessionId", "thread 1/a"},
                                 {"messages", OrderedJson::array({{{"role", "user"}, {"content", body}}})}});
  ASSERT_TRUE(streamed.contains("ok")) << json::dump(streamed) << session->stderr_text();
  // The answer only marks the end of the stream; the text itself arrives through the chunk events.
  EXPECT_TRUE(streamed["ok"].is_null());
  EXPECT_EQ(chunks_of(reply_id),
            (std::vector<std::string>{
                R"({"kind":"delta","messageId":")" + reply_id + R"(","text":"Hi"})",
                R"({"kind":"delta","messageId":")" + reply_id + R"(","text":" th)" "\u00e9" R"(re"})",
                R"({"kind":"delta","messageId":")" + reply_id + R"(","text":"!"})",
                R"({"kind":"done","messageId":")" + reply_id +
                    R"(","finalBody":"Hi th)" "\u00e9" R"(re!","inputTokens":10,"outputTokens":3})",
            }));
  auto completions = svc.requests("POST", "/v1/chat/completions");
  ASSERT_EQ(completions.size(), 1u);
  // Unlike the URL path, the header carries the thread id unescaped.
  EXPECT_EQ(completions[0].header("x-openclaw-session-key"), "thread 1/a");
  EXPECT_EQ(completions[0].header("accept"), "text/event-stream");
  const auto request = completions[0].json();
  // The call passed one message and the request holds two, because a system message is put in
  // front of the history.
  ASSERT_EQ(request["messages"].size(), 2u);
  EXPECT_EQ(request["messages"][0]["role"], "system");
  EXPECT_EQ(request["messages"][1], (nlohmann::json{{"role", "user"}, {"content", body}}));

  // The host files the finished reply with the chat API; the next listing
  // brings both messages into the store.
  api.put_message({{"id", reply_id}, {"session_id", "thread 1/a"}, {"role", "assistant"},
                   {"body_plaintext", "Hi th\u00e9re!"}, {"status", "sent"}, {"created_at", created_at + "~"}});
  OrderedJson listed = session->call("list_messages", OrderedJson{{"sessionId", "thread 1/a"}});
  ASSERT_TRUE(listed.contains("ok")) << json::dump(listed);
  ASSERT_EQ(listed["ok"].size(), 2u);
  // The reply was stamped with the user message's time plus "~". A text sorts after its own
  // prefix, so the reply comes second although both share the same millisecond.
  EXPECT_EQ(listed["ok"][0]["id"], user_id);
  EXPECT_EQ(listed["ok"][0]["body"], body);
  EXPECT_EQ(listed["ok"][1]["id"], reply_id);
  EXPECT_EQ(listed["ok"][1]["body"], "Hi th\u00e9re!");
  // In the folder name the space and the slash of "thread 1/a" each become one underscore.
  const auto thread_folder = account_folder() / "messages" / "thread_1_a";
  for (const auto& id : {user_id, reply_id}) {
    auto stored = fs::read_file(thread_folder / (id + ".json"));
    ASSERT_TRUE(stored.has_value()) << (thread_folder / (id + ".json"));
    EXPECT_NE(stored->find("\"id\":\"" + id + "\""), std::string::npos) << *stored;
  }
  EXPECT_EQ(session->finish(), 0);
}

// A cancel that finds no running stream is remembered under its message id, and the next
// open_stream with that id consumes it.
TEST_F(HeadlessChatTurn, CancelBeforeTheStreamAbandonsItWithoutARequest) {
  EXPECT_TRUE(session->call("cancel_stream", OrderedJson{{"messageId", "reply-1"}})["ok"].is_null());
  OrderedJson streamed = session->call(
      "open_stream", OrderedJson{{"messageId", "reply-1"}, {"sessionId", "thread-1"}, {"messages", OrderedJson::array()}});
  ASSERT_TRUE(streamed.contains("ok")) << json::dump(streamed);
  EXPECT_TRUE(streamed["ok"].is_null());
  EXPECT_TRUE(chunks_of("reply-1").empty());
  EXPECT_TRUE(svc.requests("POST", "/v1/chat/completions").empty());

  // The cancel was used up: the next turn with that id streams.
  host.script_reply(FakeAssistantHost::reply_events({"ok"}));
  streamed = session->call(
      "open_stream", OrderedJson{{"messageId", "reply-1"}, {"sessionId", "thread-1"}, {"messages", OrderedJson::array()}});
  EXPECT_TRUE(streamed.contains("ok")) << json::dump(streamed);
  // One delta for "ok" and the closing done.
  EXPECT_EQ(chunks_of("reply-1").size(), 2u);
  EXPECT_EQ(session->finish(), 0);
}

TEST_F(HeadlessChatTurn, CancelDuringTheStreamEndsItWithoutDone) {
  // One delta, then a host that keeps the stream open and sends nothing.
  const std::string events = FakeAssistantHost::reply_events({"Hi"});
  // Keeps the first event together with the blank line that ends it; the + 2 covers those two
  // newlines. Without them the event would stay incomplete and no delta would come.
  Reply silent = Reply::stream(split_body(events.substr(0, events.find("\n\n") + 2), {}));
  silent.endless = true;
  svc.enqueue("POST", "/v1/chat/completions", silent);
  // The host never closes this stream, so a blocking call would wait here and the cancel could not
  // be sent. The tag "stream" is how the answer is collected later.
  session->call_async("stream", "open_stream",
                      OrderedJson{{"messageId", "reply-2"}, {"sessionId", "thread-1"}, {"messages", OrderedJson::array()}});
  bool delta_seen = false;
  // Waiting for the delta makes sure the cancel meets a running stream, not the cancel-first case
  // tested above.
  while (!delta_seen) {
    OrderedJson line = session->next();
    ASSERT_FALSE(line.is_null());
    ASSERT_FALSE(line.contains("id")) << "answered before the cancel: " << json::dump(line);
    // The payload is looked at only once the event name matches, so other lines are not indexed
    // for a member they may lack.
    delta_seen = line.value("event", "") == k_chunk_event && line["payload"].value("kind", "") == "delta";
    // Handed back because chunks_of reads the session's events later; the move has to follow the
    // checks that use the line.
    session->keep(std::move(line));
  }
  EXPECT_TRUE(session->call("cancel_stream", OrderedJson{{"messageId", "reply-2"}})["ok"].is_null());
  OrderedJson streamed = session->answer("stream");
  ASSERT_TRUE(streamed.contains("ok")) << json::dump(streamed);
  EXPECT_TRUE(streamed["ok"].is_null());
  // The partial text "Hi" is not turned into a done chunk.
  EXPECT_EQ(chunks_of("reply-2"),
            (std::vector<std::string>{R"({"kind":"delta","messageId":"reply-2","text":"Hi"})"}));
  EXPECT_EQ(session->finish(), 0);
  // Counted again after the session has finished, to catch a chunk printed after the answer.
  EXPECT_EQ(chunks_of("reply-2").size(), 1u);
}

TEST_F(HeadlessChatTurn, RejectedStreamAnswersWithTheHostsText) {
  svc.enqueue("POST", "/v1/chat/completions", Reply::text(401, "token expired"));
  OrderedJson streamed = session->call(
      "open_stream", OrderedJson{{"messageId", "reply-3"}, {"sessionId", "thread-1"}, {"messages", OrderedJson::array()}});
  // The error joins the status and the response body, and the failure is not repeated as a chunk.
  EXPECT_EQ(streamed["err"], "http 401: token expired") << json::dump(streamed);
  EXPECT_TRUE(chunks_of("reply-3").empty());
  EXPECT_EQ(session->finish(), 0);
}

}  // namespace
}  // namespace tallowmere::test
