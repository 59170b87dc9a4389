// Finding a card by its id alone across the user's threads, and writing it
// back whole, against the fake chat API.
#include <gtest/gtest.h>

#include "drafts/card_access.h"
#include "drafts_fixture.h"

namespace tallowmere::test {
namespace {

// Besides the returned card, these tests check how the search went, which they read from the
// fake's request log: the threads whose messages were fetched and whether the thread list was
// asked for.
class CardAccess : public DraftsFixture {
 protected:
  // The threads whose messages were fetched, in order.
  std::vector<std::string> synced() const {
    std::vector<std::string> out;
    for (const auto& r : svc.requests()) {
      // The method matters because saving a card posts to the same path, and such a write must not
      // count as a fetch.
      if (r.method == "GET" && r.path.starts_with("/chat/sessions/") && r.path.ends_with("/messages")) {
        // 15 is the length of "/chat/sessions/" and 9 that of "/messages".
        // "/chat/sessions/t1/messages" has 26 characters, which leaves the 2 of "t1".
        out.push_back(r.path.substr(15, r.path.size() - 15 - 9));
      }
    }
    return out;
  }
  std::size_t listings() const { return svc.requests("GET", "/chat/sessions").size(); }
  // A message page holding a copy of `id` that the fake chat API does not
  // keep (it holds one message per id).
  static Reply page_with(const std::string& session, const std::string& id) {
    // The payload names its thread, so a test can tell which copy of a card it was given.
    nlohmann::json m = {{"id", id},           {"session_id", session}, {"role", "assistant"},
                        {"body_plaintext", "x"}, {"status", "pending"},  {"created_at", "2026-12-01T10:00:00.000Z"},
                        {"kind", "draft"},    {"payload_json", R"({"from":")" + session + R"("})"}};
    return Reply::json(200, {{"messages", nlohmann::json::array({m})}, {"deleted_ids", nlohmann::json::array()}});
  }
};

TEST_F(CardAccess, AssistantThreadFirstWithoutListing) {
  put_thread("assistant");
  put_card("assistant", "c1", "draft", "{}");
  auto card = drafts::load_card_message(*client, "c1");
  ASSERT_TRUE(card.has_value()) << backend::backend_error_to_string(card.error());
  EXPECT_EQ(card->session_id, "assistant");
  // One fetch is enough: the assistant thread is tried before the list is requested.
  EXPECT_EQ(synced(), std::vector<std::string>{"assistant"});
  EXPECT_EQ(listings(), 0u);
}

TEST_F(CardAccess, OtherThreadsInListedOrderEachOnceStoppingAtTheFirstMatch) {
  // The assistant thread stands second in the list, yet it must be fetched first and not again
  // when the list reaches it.
  for (const char* t : {"t1", "assistant", "t2", "t3", "t4"}) put_thread(t);
  put_card("assistant", "other", "draft", "{}");
  put_card("t2", "c1", "draft", R"({"from":"t2"})");
  // A second copy of the card in t3 and an id differing only in case in t4 both lie behind the
  // match in t2, so neither thread may be fetched.
  svc.enqueue("GET", "/chat/sessions/t3/messages", page_with("t3", "c1"));
  put_card("t4", "C1", "draft", "{}");
  auto card = drafts::load_card_message(*client, "c1");
  ASSERT_TRUE(card.has_value());
  EXPECT_EQ(card->session_id, "t2");
  EXPECT_EQ(card->payload_json, R"({"from":"t2"})");
  EXPECT_EQ(synced(), (std::vector<std::string>{"assistant", "t1", "t2"}));
  EXPECT_EQ(listings(), 1u);
}

TEST_F(CardAccess, TheAssistantCopyWinsAndIdsMatchExactly) {
  for (const char* t : {"t1", "assistant"}) put_thread(t);
  put_card("assistant", "c1", "draft", R"({"from":"assistant"})");
  // t1 is created first and offers the same id, so a search in plain list order could return this
  // copy instead.
  svc.enqueue("GET", "/chat/sessions/t1/messages", page_with("t1", "c1"));
  auto card = drafts::load_card_message(*client, "c1");
  ASSERT_TRUE(card.has_value());
  EXPECT_EQ(card->session_id, "assistant");

  // This search has to pass both the assistant's "c1" and the page still queued for t1, which also
  // holds "c1"; ignoring case would find either one.
  auto other_case = drafts::load_card_message(*client, "C1");
  ASSERT_FALSE(other_case.has_value());
  EXPECT_EQ(backend::backend_error_to_string(other_case.error()), "decode: message_not_found");
  // The log runs over both searches: the first stopped at the assistant thread, the second tried
  // it again and went on to t1.
  EXPECT_EQ(synced(), (std::vector<std::string>{"assistant", "assistant", "t1"}));
}

TEST_F(CardAccess, AThreadThatFailsIsSkipped) {
  for (const char* t : {"t1", "t2"}) put_thread(t);
  put_card("t2", "c1", "draft", "{}");
  // The error of one thread must neither end the search nor become its result while a later thread
  // holds the card.
  svc.enqueue("GET", "/chat/sessions/t1/messages", Reply::json(404, {{"error", "gone"}}));
  auto card = drafts::load_card_message(*client, "c1");
  ASSERT_TRUE(card.has_value());
  EXPECT_EQ(card->session_id, "t2");
}

TEST_F(CardAccess, AFailedListingIsTheError) {
  // The thread exists without the card, so the search has to go on to the list. The refusal of the
  // list is then reported as it came, not as message_not_found.
  put_thread("assistant");
  svc.enqueue("GET", "/chat/sessions", Reply::json(403, {{"error", "forbidden"}}));
  auto card = drafts::load_card_message(*client, "nowhere");
  ASSERT_FALSE(card.has_value());
  EXPECT_EQ(backend::backend_error_to_string(card.error()), R"(http 403: {"error":"forbidden"})");
}

TEST_F(CardAccess, SaveSendsTheWholeRowWithASortedCompactPayload) {
  chat::ChatMessage m;
  m.id = "c1";
  // The slash has to be sent as %2F, or the id would split into two path segments.
  m.session_id = "thread/1";
  m.role = "assistant";
  m.body = "Body";
  m.status = "pending";
  m.created_at = "2026-12-01T10:00:00.000Z";
  // This old payload must give way to the one passed to the save.
  m.payload_json = R"({ "b": 1, "a": 2 })";
  // The source stays on the returned message, but neither it nor resolves_message_id is part of
  // the row that is sent.
  m.source = "cron";
  m.resolves_message_id = "r1";
  // Keys are sorted by bytes at every depth, so "Alpha" comes before "alpha" and "x" before "y".
  // Arrays keep their order, and the accented letter stays as it is instead of becoming an escape.
  auto payload = json::parse_strict(R"({ "zeta": [1, {"y": 2, "x": 1}], "Alpha": null, "alpha": "é" })");
  ASSERT_TRUE(payload.has_value());
  auto saved = drafts::save_card_message(m, *payload, *client);
  ASSERT_TRUE(saved.has_value());
  const std::string compact = R"({"Alpha":null,"alpha":"é","zeta":[1,{"x":1,"y":2}]})";
  EXPECT_EQ(saved->payload_json, compact);
  EXPECT_EQ(saved->status, "pending");
  EXPECT_EQ(saved->source, "cron");

  auto rows = write_backs();
  ASSERT_EQ(rows.size(), 1u);
  EXPECT_EQ(rows[0].target, "/chat/sessions/thread%2F1/messages");
  EXPECT_EQ(rows[0].header("authorization"), "Bearer id-1");
  // The payload travels as a string holding JSON, not as a nested object. The unset kind is sent
  // as null and the missing attachments as an empty array.
  nlohmann::json expected = {{"attachment_ids", nlohmann::json::array()},
                             {"body_plaintext", "Body"},
                             {"created_at", "2026-12-01T10:00:00.000Z"},
                             {"id", "c1"},
                             {"kind", nullptr},
                             {"payload_json", compact},
                             {"role", "assistant"},
                             {"status", "pending"}};
  EXPECT_EQ(rows[0].body, expected.dump());
}

TEST_F(CardAccess, SaveIsRetriedAsEveryChatWriteAndReportsTheLastFailure) {
  chat::ChatMessage m;
  m.id = "c1";
  m.session_id = "t1";
  m.kind = "draft";
  // One refusal for each attempt. With fewer, a later attempt would not meet the 503 expected
  // below.
  for (int i = 0; i < 3; ++i) svc.enqueue("POST", "/chat/sessions/t1/messages", Reply::json(503, {{"error", "busy"}}));
  auto saved = drafts::save_card_message(m, nlohmann::json::object(), *client);
  ASSERT_FALSE(saved.has_value());
  EXPECT_EQ(backend::backend_error_to_string(saved.error()), R"(http 503: {"error":"busy"})");
  // Three writes in all, the first attempt included, before the failure is returned.
  EXPECT_EQ(write_backs().size(), 3u);
}

}  // namespace
}  // namespace tallowmere::test
