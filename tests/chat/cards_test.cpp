// Card rows written through and indexed, message deletion, and the repair
// of replies a crash left "sending".
#include <gtest/gtest.h>

#include <fstream>
#include <string>
#include <vector>

#include "backend/chat.h"
#include "chat/index.h"
#include "chat/store.h"
#include "chat_fixture.h"

namespace tallowmere::backend {
namespace {

using nlohmann::json;
using test::Reply;

// Checks what card and message calls do to the service and to local data at the same time.
// persist_card_row records the card in the index and posts it, delete_message removes the local
// file as well as asking the service, and settle_interrupted_turns is given a directory and
// rewrites message files in it. The tests write messages into the fixture's account directory,
// make the call, and read the state back through the index or load_chat_messages.
class CardsTest : public test::ChatFixture {};

TEST_F(CardsTest, CardRowsAreIndexedThenWrittenThrough) {
  svc.on("POST", "/chat/sessions/{id}/messages", Reply::empty(201));
  // Without a status the row is sent as "sent". An empty mirror list leaves its key out, and a
  // filled one keeps its order, here t2 before t1.
  const struct {
    std::optional<std::string> status;
    std::vector<std::string> mirrors;
    json expected_extra;
  } cases[] = {
      {std::nullopt, {}, {{"status", "sent"}}},
      {"failed", {"t2", "t1"}, {{"status", "failed"}, {"mirror_thread_ids", {"t2", "t1"}}}},
  };
  int n = 0;
  for (const auto& tc : cases) {
    // A new id for each row, so that the index lookup cannot be satisfied by the previous card.
    const std::string id = "card-" + std::to_string(n++);
    CardRow row{"s1", id, "email_draft", R"({"to":"a"})", "Draft", "2024-05-01T10:00:00Z", tc.status, tc.mirrors};
    ASSERT_TRUE(persist_card_row(*client(), row).has_value());
    json expected = {{"id", id},           {"role", "assistant"}, {"body_plaintext", "Draft"},
                     {"created_at", "2024-05-01T10:00:00Z"}, {"kind", "email_draft"}, {"payload_json", R"({"to":"a"})"}};
    // nlohmann's json sorts its keys, so adding these last does not change where they land in the
    // dumped text.
    expected.update(tc.expected_extra);
    EXPECT_EQ(svc.requests().back().body, expected.dump());
    EXPECT_EQ(chat::lookup_indexed_message(id),
              (chat::IndexedMessage{"s1", "assistant", "2024-05-01T10:00:00Z", "email_draft", R"({"to":"a"})"}));
  }
  // A card goes into the index but leaves no message file behind.
  EXPECT_TRUE(chat::load_chat_messages(account_dir(), "s1").empty());

  auto unconfigured = persist_card_row(*client("REPLACE_"), CardRow{"s1", "card-x", "k", "{}", "", "t"});
  ASSERT_FALSE(unconfigured.has_value());
  EXPECT_EQ(backend_error_to_string(unconfigured.error()), "backend not configured");
  // The failed call above still indexed the card: indexing comes first and is not undone when
  // sending is impossible.
  EXPECT_TRUE(chat::lookup_indexed_message("card-x").has_value());
}

TEST_F(CardsTest, DeletingRemovesTheLocalFileWhateverTheServiceSays) {
  // A 404 counts as deleted. A 500 is tried three times and the last answer, "c", is reported,
  // while a 403 ends after one request.
  const struct {
    std::vector<Reply> replies;
    bool signed_in;
    std::string error;  // empty: success
    std::size_t requests;
  } cases[] = {
      {{Reply::empty(204)}, true, "", 1},
      {{Reply::text(404, "gone")}, true, "", 1},
      {{Reply::text(500, "a"), Reply::text(500, "b"), Reply::text(500, "c")}, true, "http 500: c", 3},
      {{Reply::text(403, "no")}, true, "http 403: no", 1},
      {{}, false, "not signed in", 0},
  };
  for (const auto& tc : cases) {
    svc.clear();
    if (!tc.signed_in) {
      // The tokens are not put back, so the signed-out row has to stay last.
      ASSERT_TRUE(store->remove("id_token"));
      ASSERT_TRUE(store->remove("access_token"));
    }
    // Written again for each row because the previous deletion removed it. The slash and the space
    // in the ids test the path encoding below.
    chat::write_chat_message(account_dir(), {"m/1", "s 1", "user", "b", "sent", "1"});
    for (const auto& r : tc.replies) svc.enqueue("DELETE", "/chat/sessions/*", r);
    auto done = delete_message(*client(), "s 1", "m/1");
    EXPECT_EQ(done.has_value(), tc.error.empty());
    if (!done) {
      EXPECT_EQ(backend_error_to_string(done.error()), tc.error);
    }
    EXPECT_EQ(svc.requests().size(), tc.requests);
    if (tc.requests > 0) {
      EXPECT_EQ(svc.requests()[0].target, "/chat/sessions/s%201/messages/m%2F1");
    }
    // Checked after the failed and signed-out rows too: the local file goes even when the service
    // keeps its copy.
    EXPECT_TRUE(chat::load_chat_messages(account_dir(), "s 1").empty());
  }
}

TEST_F(CardsTest, InterruptedRepliesAreSettledOnce) {
  const auto dir = account_dir();
  EXPECT_EQ(chat::settle_interrupted_turns(dir), 0u);
  // One message per rule: a1 has partial text, a2 holds whitespace including U+3000, a3 belongs to
  // the user, a4 spells its status with a capital, and b1 lies in another thread.
  chat::write_chat_message(dir, {"a1", "A", "assistant", "Here is the first half", "sending", "1"});
  chat::write_chat_message(dir, {"a2", "A", "assistant", " \n\xE3\x80\x80", "sending", "2"});
  chat::write_chat_message(dir, {"a3", "A", "user", "", "sending", "3"});
  chat::write_chat_message(dir, {"a4", "A", "assistant", "", "Sending", "4"});
  chat::write_chat_message(dir, {"b1", "B", "assistant", "x", "sending", "1"});
  // Lies beside the thread directories instead of inside one, and must neither be counted nor stop
  // the pass.
  std::ofstream(chat::chat_messages_path(dir) / "stray.json") << "{}";

  // Counts a1, a2 and b1. a3 is not a reply, and a4 does not match because the status is compared
  // with its case.
  EXPECT_EQ(chat::settle_interrupted_turns(dir), 3u);
  auto a = chat::load_chat_messages(dir, "A");
  ASSERT_EQ(a.size(), 4u);
  // A reply with some text is kept as it is and marked sent. A blank one is marked failed and gets
  // the fixed body instead.
  EXPECT_EQ(a[0].status, "sent");
  EXPECT_EQ(a[0].body, "Here is the first half");
  EXPECT_EQ(a[1].status, "failed");
  EXPECT_EQ(a[1].body, chat::k_interrupted_reply_body);
  EXPECT_EQ(a[2].status, "sending");
  EXPECT_EQ(a[3].status, "Sending");
  // Settled replies no longer have the status "sending", so a second pass finds nothing.
  EXPECT_EQ(chat::settle_interrupted_turns(dir), 0u);

  // A file filed under the wrong thread is repaired into its own thread;
  // the stray copy stays and is found again.
  auto misplaced = chat::ChatMessage{"c1", "C", "assistant", "", "sending", "1"};
  // The message names thread C, but the file is put into the directory of thread A.
  std::ofstream(chat::chat_message_dir(dir, "A") / "c1.json") << chat::serialize_chat_message(misplaced);
  EXPECT_EQ(chat::settle_interrupted_turns(dir), 1u);
  // The repaired message is filed by the thread it names, not by the directory it was found in.
  // Its body was empty, hence "failed".
  EXPECT_EQ(chat::load_chat_messages(dir, "C").at(0).status, "failed");
  // Still 1 and not 0, because the copy under A keeps its old status and is settled into C once
  // more.
  EXPECT_EQ(chat::settle_interrupted_turns(dir), 1u);
}

}  // namespace
}  // namespace tallowmere::backend
