// Message pages from the fake chat API into the local store, the store
// fallback, the message index and the write-through of a sent message.
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <fstream>

#include <string>
#include <vector>

#include "backend/chat.h"
#include "chat/index.h"
#include "chat/store.h"
#include "chat_fixture.h"
#include "util/log.h"

namespace tallowmere::backend {
namespace {

using test::Reply;
using nlohmann::json;

// Builds a message as the chat API sends it. The id doubles as the seconds of created_at, so "03"
// becomes 10:00:03 and ids sort in time order. Entries in extra replace or add fields.
json wire(std::string id, json extra = json::object(), std::string session = "s1") {
  json m = {{"id", id}, {"session_id", session}, {"role", "assistant"}, {"status", "sent"},
            {"created_at", "2024-05-01T10:00:" + id}};
  for (auto& [k, v] : extra.items()) {
    // A discarded value marks a field to remove, which is how a test gets a message that lacks a
    // required field.
    if (v.is_discarded()) m.erase(k);
    else m[k] = v;
  }
  return m;
}

// Keeps the order of the list, so comparing ids also checks how the thread is sorted.
std::vector<std::string> ids(const std::vector<chat::ChatMessage>& list) {
  std::vector<std::string> out;
  for (const auto& m : list) out.push_back(m.id);
  return out;
}

class SyncTest : public test::ChatFixture {};

// Two messages are stored beforehand: "00-local", which the page does not mention and which must
// stay, and "07", which appears only in deleted_ids and must go.
TEST_F(SyncTest, BodyRuleDeletedIdsAndOtherThreadsShapeTheStoredThread) {
  chat::write_chat_message(account_dir(), {"00-local", "s1", "user", "mine", "sent", "2024-05-01T10:00:00"});
  chat::write_chat_message(account_dir(), {"07", "s1", "user", "doomed", "sent", "2024-05-01T10:00:07"});
  // Plaintext wins over ciphertext in 01. 02 has only a sealed body and is dropped despite its
  // kind, while the empty ciphertext of 03 counts as an empty body. An empty body needs a kind: 04
  // has none and is dropped, 05 has one and stays, its null attachment list read as empty. 06 is
  // both sent and deleted, and deletion wins.
  json page = {{"messages", json::array({
                                wire("01", {{"body_plaintext", "plain"}, {"body_ciphertext", "x"}}),
                                wire("02", {{"body_ciphertext", "sealed"}, {"kind", "card"}}),
                                wire("03", {{"body_ciphertext", ""}, {"kind", "card"}, {"payload_json", "{}"}}),
                                wire("04", {{"body_plaintext", ""}}),
                                wire("05", {{"body_plaintext", ""}, {"kind", "note"}, {"attachment_ids", nullptr}}),
                                wire("06", {{"body_plaintext", "gone"}}),
                                wire("08", {{"body_plaintext", "elsewhere"}}, "s2"),
                            })},
               {"deleted_ids", {"06", "07"}}};
  svc.enqueue("GET", "/chat/sessions/s1/messages", Reply::json(200, page));

  auto thread = sync_session_messages(*client(), "s1");
  ASSERT_TRUE(thread.has_value()) << backend_error_to_string(thread.error());
  EXPECT_EQ(ids(*thread), (std::vector<std::string>{"00-local", "01", "03", "05"}));
  EXPECT_EQ((*thread)[1].body, "plain");
  EXPECT_EQ((*thread)[2].body, "");
  EXPECT_TRUE((*thread)[3].attachment_ids.empty());
  // 08 names another session, so it is stored in that thread's folder and left out of the thread
  // returned.
  EXPECT_EQ(ids(chat::load_chat_messages(account_dir(), "s2")), (std::vector<std::string>{"08"}));

  // The index is looked up by message id alone and gives back the session, role, time, kind and
  // payload.
  auto entry = chat::lookup_indexed_message("03");
  ASSERT_TRUE(entry.has_value());
  EXPECT_EQ(*entry, (chat::IndexedMessage{"s1", "assistant", "2024-05-01T10:00:03", "card", "{}"}));
  // The chat API is called with the id token, unlike the assistant host, which gets the access
  // token.
  EXPECT_EQ(svc.requests()[0].header("authorization"), "Bearer id-1");
}

// A sync leaves a file alone when the page brings exactly what it holds, and
// rewrites it otherwise (a file broken on disk included); what it returns is
// still the whole thread as the store holds it afterwards.
TEST_F(SyncTest, AnotherSyncRewritesOnlyWhatThePageChanges) {
  const auto folder = chat::chat_message_dir(account_dir(), "s1");
  // Tells a rewrite from an untouched file: the store puts a new file in place of the old one, so
  // the inode changes even if the content were equal. A missing file gives 0.
  const auto inode = [&](const std::string& id) -> ino_t {
    struct stat st {};
    return ::stat((folder / (id + ".json")).c_str(), &st) == 0 ? st.st_ino : 0;
  };
  auto page = [](std::string changed_body, json deleted) {
    return json{{"messages", {wire("01", {{"body_plaintext", "same"}}), wire("02", {{"body_plaintext", changed_body}}),
                              wire("03", {{"body_plaintext", "will break"}}), wire("04", {{"body_plaintext", "same"}})}},
                {"deleted_ids", deleted}};
  };
  svc.enqueue("GET", "/chat/sessions/s1/messages", Reply::json(200, page("before", json::array())));
  ASSERT_TRUE(sync_session_messages(*client(), "s1").has_value());
  const ino_t first = inode("01"), second = inode("02");
  // Without this check, a file that was never written would give 0 both times and pass as
  // untouched.
  ASSERT_NE(first, 0u);
  chat::write_chat_message(account_dir(), {"00-local", "s1", "user", "mine", "sent", "2024-05-01T10:00:00"});
  // The temporary stream closes at the end of the statement, so the cut-off JSON, which lacks its
  // closing brace, is on disk before the next sync reads the folder.
  std::ofstream(folder / "03.json", std::ios::trunc) << R"({"id":"03","sessionId":"s1")";

  svc.enqueue("GET", "/chat/sessions/s1/messages", Reply::json(200, page("after", {"04"})));
  auto thread = sync_session_messages(*client(), "s1");
  ASSERT_TRUE(thread.has_value());
  // 04 is in the messages of the second page as well as in its deleted_ids, and still ends up
  // removed.
  EXPECT_EQ(ids(*thread), (std::vector<std::string>{"00-local", "01", "02", "03"}));
  EXPECT_EQ((*thread)[2].body, "after");
  EXPECT_EQ((*thread)[3].body, "will break");
  EXPECT_EQ(inode("01"), first);  // untouched
  EXPECT_NE(inode("02"), second);  // rewritten
  EXPECT_EQ(inode("04"), 0u);      // removed
  EXPECT_EQ(chat::load_chat_messages(account_dir(), "s1"), *thread);
}

// The thread's folder is read while the page is on its way, yet what the
// sync returns is the folder as it is once the page is applied: a message
// written or changed meanwhile is there, and a page that arrives after the
// account changed lands in the new account's folder.
TEST_F(SyncTest, WhatChangesWhileThePageIsOnItsWayIsKept) {
  // Kept as a copy, because account_dir() gives a different folder once the account id changes
  // below.
  const auto first_account = account_dir();
  chat::write_chat_message(first_account, {"00-local", "s1", "user", "draft", "sent", "2024-05-01T10:00:00"});
  json page = {{"messages", {wire("01", {{"body_plaintext", "from the page"}})}}};
  // The handler runs while sync_session_messages waits for its reply, so these writes land after
  // the request was sent and before the page is applied. A result built from an earlier read of
  // the folder would show "draft" and miss "02-sent".
  svc.on("GET", "/chat/sessions/s1/messages", [&](const test::RecordedRequest&) {
    chat::write_chat_message(first_account, {"00-local", "s1", "user", "edited", "sent", "2024-05-01T10:00:00"});
    chat::write_chat_message(first_account, {"02-sent", "s1", "user", "new", "sent", "2024-05-01T10:00:02"});
    return Reply::json(200, page);
  });
  auto thread = sync_session_messages(*client(), "s1");
  ASSERT_TRUE(thread.has_value());
  ASSERT_EQ(ids(*thread), (std::vector<std::string>{"00-local", "01", "02-sent"}));
  EXPECT_EQ((*thread)[0].body, "edited");
  EXPECT_EQ(chat::load_chat_messages(first_account, "s1"), *thread);

  // Takes the place of the first handler and switches the account before the page is returned, so
  // the target folder has to be worked out after the reply, not before the request.
  svc.on("GET", "/chat/sessions/s1/messages", [&](const test::RecordedRequest&) {
    (void)store->set("account_id", "acct-2");
    return Reply::json(200, page);
  });
  thread = sync_session_messages(*client(), "s1");
  ASSERT_TRUE(thread.has_value());
  EXPECT_EQ(ids(*thread), (std::vector<std::string>{"01"}));
  EXPECT_NE(account_dir(), first_account);
  EXPECT_EQ(chat::load_chat_messages(account_dir(), "s1"), *thread);
  // The first account still holds its three messages: the late page neither added to its folder
  // nor removed from it.
  EXPECT_EQ(chat::load_chat_messages(first_account, "s1").size(), 3u);
}

// One defect rejects the whole page, and the sync then succeeds with what the store already holds.
TEST_F(SyncTest, ABadPageChangesNothingAndTheCacheAnswers) {
  chat::write_chat_message(account_dir(), {"c1", "s1", "user", "cached", "sent", "1"});
  // The defects are a missing status, a null deleted_ids, a repeated key, no messages at all and
  // text that is not JSON. deleted_ids may be absent, as in the test above, but not null. The
  // bodies are raw strings because a json object could not hold the repeated key.
  const std::vector<std::string> bad_pages = {
      json{{"messages", {wire("01", {{"status", json::value_t::discarded}})}}}.dump(),  // one message lacks status
      json{{"messages", json::array()}, {"deleted_ids", nullptr}}.dump(),
      R"({"messages":[],"messages":[]})",
      R"({"deleted_ids":[]})",
      "not json",
  };
  for (const auto& body : bad_pages) {
    svc.enqueue("GET", "/chat/sessions/s1/messages", Reply::text(200, body, "application/json"));
    auto thread = sync_session_messages(*client(), "s1");
    ASSERT_TRUE(thread.has_value()) << body;
    EXPECT_EQ(ids(*thread), (std::vector<std::string>{"c1"})) << body;
  }
  EXPECT_TRUE(chat::load_chat_messages(account_dir(), "s2").empty());
}

// The same failure is reported for the thread "empty" and hidden for "s1", which has two stored
// messages to return instead.
TEST_F(SyncTest, FailuresReachTheCallerOnlyWithAnEmptyCache) {
  // Not signed in: nothing is sent.
  ASSERT_TRUE(store->remove("id_token"));
  ASSERT_TRUE(store->remove("access_token"));
  auto none = sync_session_messages(*client(), "empty");
  ASSERT_FALSE(none.has_value());
  EXPECT_EQ(backend_error_to_string(none.error()), "not signed in");
  chat::write_chat_message(account_dir(), {"c1", "s1", "user", "a", "sent", "1"});
  chat::write_chat_message(account_dir(), {"c2", "s1", "user", "b", "sent", "2"});
  auto cached = sync_session_messages(*client(), "s1");
  ASSERT_TRUE(cached.has_value());
  EXPECT_EQ(ids(*cached), (std::vector<std::string>{"c1", "c2"}));
  EXPECT_TRUE(svc.requests().empty());
  // Messages that came from the store and not from a page can be looked up in the index too.
  EXPECT_TRUE(chat::lookup_indexed_message("c2").has_value());

  // The tokens are still missing here, so this error also shows that the configuration is checked
  // before the sign-in.
  auto unconfigured = sync_session_messages(*client("https://REPLACE_ME"), "empty");
  ASSERT_FALSE(unconfigured.has_value());
  EXPECT_EQ(backend_error_to_string(unconfigured.error()), "backend not configured");
}

// Three attempts at the busy thread and one at the missing one make the four requests counted at
// the end. Both threads have nothing stored, so the errors reach the caller.
TEST_F(SyncTest, RetryableStatusesAreTriedThreeTimesAndA404Once) {
  for (int i = 0; i < 3; ++i) svc.enqueue("GET", "/chat/sessions/busy/messages", Reply::text(503, "busy"));
  svc.enqueue("GET", "/chat/sessions/gone/messages", Reply::text(404, "no such thread"));
  auto busy = sync_session_messages(*client(), "busy");
  ASSERT_FALSE(busy.has_value());
  EXPECT_EQ(backend_error_to_string(busy.error()), "http 503: busy");
  const auto waits = clock->sleeps();
  // Three attempts leave two gaps. The range doubles from 150-300 ms to 300-600 ms, and its lower
  // end is half its upper end.
  ASSERT_EQ(waits.size(), 2u);
  EXPECT_GE(waits[0].count(), 150);
  EXPECT_LE(waits[0].count(), 300);
  EXPECT_GE(waits[1].count(), 300);
  EXPECT_LE(waits[1].count(), 600);
  auto gone = sync_session_messages(*client(), "gone");
  ASSERT_FALSE(gone.has_value());
  EXPECT_EQ(backend_error_to_string(gone.error()), "http 404: no such thread");
  EXPECT_EQ(svc.requests().size(), 4u);
}

// A thread id must not add path segments or start a query. A bare ".." has its dots encoded as
// well, since it would otherwise be a parent-directory segment; in "../x" encoding the slash is
// enough, because "..%2Fx" is an ordinary segment.
TEST_F(SyncTest, ThreadIdsTravelAsOnePercentEncodedSegment) {
  const struct {
    std::string id, target;
  } cases[] = {
      {"a/b", "/chat/sessions/a%2Fb/messages"},
      {"../x", "/chat/sessions/..%2Fx/messages"},
      {"..", "/chat/sessions/%2E%2E/messages"},
      {"catchup-default", "/chat/sessions/catchup-default/messages"},
      {"sp ace?#", "/chat/sessions/sp%20ace%3F%23/messages"},
  };
  for (const auto& c : cases) {
    svc.clear();
    // The wildcard lets a request through however its id was encoded, so a wrong encoding shows up
    // in the target comparison below.
    svc.enqueue("GET", "/chat/sessions/*", Reply::json(200, {{"messages", json::array()}}));
    (void)sync_session_messages(*client(), c.id);
    ASSERT_EQ(svc.requests().size(), 1u) << c.id;
    EXPECT_EQ(svc.requests()[0].target, c.target);
  }
}

TEST_F(SyncTest, SendWritesThroughTheSortedBodyAndIndexesTheMessage) {
  // This instant is 2026-06-15T10:12:34.567Z, the created_at expected in both the request body and
  // the index entry.
  clock->set(Clock::WallTime{std::chrono::milliseconds{1'781'518'354'567}});
  const struct {
    // No list and an empty list both have to be sent as "[]"; value_or turns the first into the
    // second before the call.
    std::optional<std::vector<std::string>> attachments;
    std::string body;
    std::string expected_ids;
  } cases[] = {
      {std::nullopt, "", "[]"},
      {std::vector<std::string>{}, "hello \"you\"", "[]"},
      {std::vector<std::string>{"f1", "local-2"}, "caf\xC3\xA9", R"(["f1","local-2"])"},
  };
  for (const auto& c : cases) {
    svc.clear();
    svc.on("POST", "/chat/sessions/*", Reply::json(201, json::object()));
    auto sent = send_user_message(*client(), "thread/1", c.body, c.attachments.value_or(std::vector<std::string>{}))
                    .value();
    EXPECT_NE(sent.user_message_id, sent.assistant_message_id);
    // 36 characters is the length of a UUID written with its hyphens.
    EXPECT_EQ(sent.user_message_id.size(), 36u);
    const auto requests = svc.requests();
    ASSERT_EQ(requests.size(), 1u);
    const auto& req = requests[0];
    EXPECT_EQ(req.target, "/chat/sessions/thread%2F1/messages");
    // Compared as a string, so key order and spacing count. json(c.body).dump() escapes the quotes
    // in the second case and leaves the accented letter of the third as raw UTF-8.
    EXPECT_EQ(req.body, R"({"attachment_ids":)" + c.expected_ids + R"(,"body_plaintext":)" + json(c.body).dump() +
                            R"(,"created_at":"2026-06-15T10:12:34.567Z","id":")" + sent.user_message_id +
                            R"(","kind":"text","role":"user","status":"sent"})");
    auto entry = chat::lookup_indexed_message(sent.user_message_id);
    ASSERT_TRUE(entry.has_value());
    EXPECT_EQ(*entry, (chat::IndexedMessage{"thread/1", "user", "2026-06-15T10:12:34.567Z", "text", std::nullopt}));
    // The assistant's id is handed out for the reply still to come, so nothing is indexed under it
    // yet.
    EXPECT_FALSE(chat::lookup_indexed_message(sent.assistant_message_id).has_value());
  }
  // The store is not written by sending.
  EXPECT_TRUE(chat::load_chat_messages(account_dir(), "thread/1").empty());
}

// A blank base URL counts as not configured, so no request is made. The send still succeeds and
// the message is indexed; the log is where the failure shows.
TEST_F(SyncTest, AFailedWriteThroughIsLoggedAndTheIdsStillReturn) {
  std::vector<std::string> lines;
  log::set_console_sink([&](std::string_view line) { lines.emplace_back(line); });
  auto sent = send_user_message(*client("  "), "s1", "x", {}).value();
  // The sink captures lines by reference, so it is removed before that local goes out of scope.
  log::set_console_sink(nullptr);
  EXPECT_FALSE(sent.user_message_id.empty());
  EXPECT_TRUE(svc.requests().empty());
  ASSERT_FALSE(lines.empty());
  EXPECT_NE(lines.back().find("chat-api write-through failed"), std::string::npos);
  EXPECT_NE(lines.back().find("backend not configured"), std::string::npos);
  EXPECT_TRUE(chat::lookup_indexed_message(sent.user_message_id).has_value());
}

// A message the chat API did not keep is lost at the next sync: the sender
// hears so instead of the ids of a message that will vanish.
TEST_F(SyncTest, AWriteThroughTheServiceDidNotKeepIsAFailure) {
  const struct {
    int status;
    std::size_t attempts;
  } cases[] = {{507, 1}, {400, 1}, {503, 3}};
  for (const auto& c : cases) {
    svc.clear();
    // Answers all three attempts of the 503 case with one registration.
    svc.on("POST", "/chat/sessions/{id}/messages", Reply::json(c.status, {{"error", "no space left"}}));
    auto sent = send_user_message(*client(), "s1", "x", {});
    ASSERT_FALSE(sent.has_value()) << c.status;
    // The error keeps the HTTP status, also after the retries have run out, so a caller can tell a
    // full store from a busy service.
    EXPECT_EQ(sent.error().kind, BackendError::Kind::Http) << c.status;
    EXPECT_EQ(sent.error().status, c.status);
    EXPECT_EQ(svc.requests("POST", "/chat/sessions/s1/messages").size(), c.attempts) << c.status;
  }
}

}  // namespace
}  // namespace tallowmere::backend
