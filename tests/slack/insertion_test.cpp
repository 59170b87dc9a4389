// Which ledger entries are polled, and how one reply becomes an
// "externalReply" message of its chat thread.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "backend/threads.h"
#include "chat/records.h"
#include "slack/insertion.h"
#include "slack_fixture.h"
#include "util/uuid.h"

namespace tallowmere::slack {
namespace {

using nlohmann::json;
using test::Reply;

// The status defaults to an empty optional, so a caller that leaves it out gets a thread with no
// status, which the cases below treat differently from a closed one.
chat::ChatSession session(std::string id, std::optional<std::string> channel, std::optional<std::string> status = {}) {
  chat::ChatSession s{id, "T", "c", "u"};
  s.channel = std::move(channel);
  s.status = std::move(status);
  return s;
}

// Each ledger key is looked up in the same session map. The near misses show that the channel and
// status are compared exactly, case included.
TEST(MirrorTargets, OnlyOpenSlackThreadsArePolled) {
  SessionMap sessions;
  // Each id doubles as the first part of a key below. The "assistant" thread has the right channel
  // and no status, just like "nostatus", so its id alone is what rules it out.
  for (auto s : {session("assistant", "slack"), session("open", "slack", "open"), session("nostatus", "slack"),
                 session("closed", "slack", "closed"), session("Closed", "slack", "Closed"),
                 session("mail", "email"), session("none", std::nullopt), session("caps", "Slack")}) {
    sessions.emplace(s.id, s);
  }
  struct Case {
    std::string key;
    std::optional<MirrorTarget> expected;
  };
  // A key is session|channel or session|team|channel. "open|T1|C1" therefore yields channel C1 and
  // team T1, with the whole key kept in the last field, while a bare "open" has no channel and
  // yields nothing. "Closed" is still polled because it isn't the exact word "closed".
  const std::vector<Case> cases = {
      {"open|C1", MirrorTarget{"open", "C1", std::nullopt, "open|C1"}},
      {"open|T1|C1", MirrorTarget{"open", "C1", "T1", "open|T1|C1"}},
      {"nostatus|C1", MirrorTarget{"nostatus", "C1", std::nullopt, "nostatus|C1"}},
      {"Closed|C1", MirrorTarget{"Closed", "C1", std::nullopt, "Closed|C1"}},
      {"assistant|C1", std::nullopt},
      {"closed|C1", std::nullopt},
      {"mail|C1", std::nullopt},
      {"none|C1", std::nullopt},
      {"caps|C1", std::nullopt},
      {"missing|C1", std::nullopt},
      {"open", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(mirror_target_for_key(sessions, c.key), c.expected) << c.key;
  // The key that succeeds above yields nothing here, because its session must be in the map.
  EXPECT_FALSE(mirror_target_for_key({}, "open|C1"));
}

// Just the id and kind are set, so the expected results below rest on those two and on the card's
// place in the thread.
chat::ChatMessage card(std::string id, std::optional<std::string> kind) {
  chat::ChatMessage m;
  m.id = std::move(id);
  m.kind = std::move(kind);
  return m;
}

// Threads are listed oldest first. The kinds "draft", "slackProposal" and "emailProposal" compete
// as draft cards, and a "sent" message counts when there is no such card.
TEST(MirrorTargets, TheReplyAnswersTheNewestDraftCardElseTheNewestSentMessage) {
  const std::string a = "11111111-1111-4111-8111-111111111111";
  const std::string b = "22222222-2222-4222-8222-222222222222";
  struct Case {
    std::vector<chat::ChatMessage> thread;
    std::optional<std::string> expected;
  };
  // In the second row the proposal b wins although the sent message a is newer. The braced,
  // urn:uuid: and unhyphenated ids are accepted too, and come back exactly as written rather than
  // normalised.
  const std::vector<Case> cases = {
      {{card(a, "draft"), card(b, "slackProposal"), card("x", std::nullopt)}, b},
      {{card(b, "emailProposal"), card(a, "sent")}, b},
      {{card(a, "sent"), card("t", "text")}, a},
      {{card("t", "text"), card("u", std::nullopt)}, std::nullopt},
      // The newest card has a local id: no link, although an older card has a good one.
      {{card(a, "draft"), card("local-1", "slackProposal")}, std::nullopt},
      {{card("{" + a + "}", "draft")}, "{" + a + "}"},
      {{card("urn:uuid:" + b, "draft")}, "urn:uuid:" + b},
      {{card("11111111111141118111111111111111", "draft")}, "11111111111141118111111111111111"},
      {{card(a, "Draft")}, std::nullopt},
      {{}, std::nullopt},
  };
  // The rows have no names, so a failure prints the row's index.
  for (std::size_t i = 0; i < cases.size(); ++i) EXPECT_EQ(resolves_message_id(cases[i].thread), cases[i].expected) << i;
}

class InsertTest : public test::SlackFixture {
 protected:
  void SetUp() override {
    // This override replaces the base set-up, so it has to call it explicitly before using the
    // fixture's chat service and client.
    SlackFixture::SetUp();
    put_thread("s1", {{"channel", "slack"}, {"recipient_name", "Ana"}, {"recipient_handle", ""}, {"status", "open"}});
    // The poller has the thread list cached by the time it inserts.
    ASSERT_TRUE(backend::fetch_sessions(*client()).has_value());
    // The callback captures the fixture and turns each announced message into JSON text, so the
    // size of events is the number of announcements.
    inserted = [this](const chat::ChatMessage& m) { events.push_back(tallowmere::json::dump(chat::chat_message_json(m))); };
  }
  // Cards go into the fake service rather than into the insert call, so the insertion has to fetch
  // the thread's messages to find the one it answers.
  void put_card(const std::string& id, const std::string& kind, const std::string& created) {
    chat->put_message({{"id", id},
                       {"session_id", "s1"},
                       {"role", "assistant"},
                       {"body_plaintext", "card"},
                       {"status", "sent"},
                       {"created_at", created},
                       {"kind", kind},
                       {"payload_json", "{}"}});
  }
  // Mirrors the s1 record stored in SetUp. The handle is present but empty, which lets tests check
  // that an empty handle is left out of the payload.
  chat::ChatSession thread() {
    auto s = session("s1", "slack", "open");
    s.recipient_name = "Ana";
    s.recipient_handle = "";
    return s;
  }
  ReplyInserted inserted;
  std::vector<std::string> events;  // as the windows receive them
};

TEST_F(InsertTest, TheReplyIsStoredMarkedAndAnnounced) {
  const std::string older = "11111111-1111-4111-8111-111111111111";
  const std::string newer = "22222222-2222-4222-8222-222222222222";
  put_card(older, "draft", "2024-01-01T00:00:00Z");
  put_card(newer, "slackProposal", "2024-01-02T00:00:00Z");
  const auto s = thread();
  // The timestamp serves twice: 1700000000 seconds become created_at 2023-11-14T22:13:20.000Z,
  // without the .5, while externalTs keeps the original text "1700000000.5".
  ASSERT_TRUE(insert_mirrored_reply(*client(), inserted, "s1", "*hi* <@U1>", "1700000000.5", &s));

  auto stored = svc.requests("POST", "/chat/sessions/s1/messages");
  ASSERT_EQ(stored.size(), 1u);
  json wire = stored[0].json();
  // The id is generated during insertion, so it is read back and checked for UUID form before it
  // goes into the expected bodies.
  const std::string id = wire["id"];
  EXPECT_TRUE(is_uuid(id));
  // Whole objects are compared, so an extra field would fail too. payload_json is a string inside
  // the body, which makes its key order and spacing part of the expectation.
  EXPECT_EQ(wire, (json{{"id", id},
                        {"role", "assistant"},
                        {"body_plaintext", "*hi* <@U1>"},
                        {"status", "sent"},
                        {"created_at", "2023-11-14T22:13:20.000Z"},
                        {"attachment_ids", json::array()},
                        {"kind", "externalReply"},
                        {"payload_json", R"({"channel":"slack","externalTs":"1700000000.5","senderName":"Ana"})"},
                        {"resolves_message_id", newer}}));

  // The thread is marked, and the windows hear of the message in its
  // camelCase form.
  auto marked = svc.requests("POST", "/chat/sessions");
  ASSERT_EQ(marked.size(), 1u);
  EXPECT_EQ(marked[0].json()["status"], "newReply");
  ASSERT_EQ(events.size(), 1u);
  // The event is parsed before comparing, so key order doesn't matter here. Unlike the stored
  // body, it spells out source and cronJobName as null and also carries the session id.
  EXPECT_EQ(json::parse(events[0]), (json{{"id", id},
                                                      {"sessionId", "s1"},
                                                      {"role", "assistant"},
                                                      {"body", "*hi* <@U1>"},
                                                      {"status", "sent"},
                                                      {"createdAt", "2023-11-14T22:13:20.000Z"},
                                                      {"attachmentIds", json::array()},
                                                      {"kind", "externalReply"},
                                                      {"payloadJson", wire["payload_json"]},
                                                      {"source", nullptr},
                                                      {"cronJobName", nullptr},
                                                      {"resolvesMessageId", newer}}));
}

// Three insertions cover a full sender, an empty name and no thread at all. An empty name becomes
// "Reply" while the handle is kept.
TEST_F(InsertTest, SenderFieldsComeFromTheThreadOrFallBack) {
  auto s = thread();
  s.recipient_handle = "@ana";
  ASSERT_TRUE(insert_mirrored_reply(*client(), inserted, "s1", "a", "1", &s));
  s.recipient_name = "";
  ASSERT_TRUE(insert_mirrored_reply(*client(), inserted, "s1", "b", "2", &s));
  // A null thread is allowed: the reply is still stored, with the name "Reply" and no handle.
  ASSERT_TRUE(insert_mirrored_reply(*client(), inserted, "s1", "c", "3", nullptr));
  auto stored = svc.requests("POST", "/chat/sessions/s1/messages");
  ASSERT_EQ(stored.size(), 3u);
  EXPECT_EQ(stored[0].json()["payload_json"], R"({"channel":"slack","externalTs":"1","senderHandle":"@ana","senderName":"Ana"})");
  EXPECT_EQ(stored[1].json()["payload_json"], R"({"channel":"slack","externalTs":"2","senderHandle":"@ana","senderName":"Reply"})");
  EXPECT_EQ(stored[2].json()["payload_json"], R"({"channel":"slack","externalTs":"3","senderName":"Reply"})");
  // No card was put in this thread, so the link is left out of the body instead of being sent as
  // null.
  EXPECT_FALSE(stored[2].json().contains("resolves_message_id"));
}

TEST_F(InsertTest, AFailedRefreshStillInsertsAndAFailedWriteChangesNothing) {
  put_card("11111111-1111-4111-8111-111111111111", "draft", "2024-01-01T00:00:00Z");
  // Three failures are queued so that two repeats of the request would fail as well.
  for (int i = 0; i < 3; ++i) svc.enqueue("GET", "/chat/sessions/s1/messages", Reply::json(500, {{"error", "x"}}));
  const auto s = thread();
  ASSERT_TRUE(insert_mirrored_reply(*client(), inserted, "s1", "a", "1", &s));
  // The card in the thread would normally be linked. With the refresh failing, the reply is stored
  // without a link instead of being lost.
  EXPECT_FALSE(svc.requests("POST", "/chat/sessions/s1/messages")[0].json().contains("resolves_message_id"));
  EXPECT_EQ(events.size(), 1u);

  for (int i = 0; i < 3; ++i) svc.enqueue("POST", "/chat/sessions/s1/messages", Reply::json(500, {{"error", "x"}}));
  // The failed write reports false and stops before the thread is marked or the windows are told,
  // so neither can refer to a reply that was not stored.
  EXPECT_FALSE(insert_mirrored_reply(*client(), inserted, "s1", "b", "2", &s));
  // Recorded requests and events add up over the whole test, so a count still at one means the
  // second call added nothing.
  EXPECT_EQ(svc.requests("POST", "/chat/sessions").size(), 1u);  // only the first insertion's mark
  EXPECT_EQ(events.size(), 1u);
}

}  // namespace
}  // namespace tallowmere::slack
