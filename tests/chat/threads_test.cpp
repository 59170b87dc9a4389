// The thread list mirrored into the store and the thread commands, against
// the fake chat API.
#include <gtest/gtest.h>

#include <fstream>
#include <string>
#include <vector>

#include "backend/threads.h"
#include "chat/store.h"
#include "chat_fixture.h"

namespace tallowmere::backend {
namespace {

using nlohmann::json;
using test::Reply;

// Builds one thread as the service lists it. The extra keys are copied last, so they replace the
// defaults: passing {"title_plaintext", ""} turns the title "T untitled" into an empty one, and
// null works the same way.
json wire(std::string id, std::string updated, json extra = json::object()) {
  json s = {{"id", id}, {"title_plaintext", "T " + id}, {"created_at", "2024-01-01T00:00:00Z"}, {"updated_at", updated}};
  for (auto& [k, v] : extra.items()) s[k] = v;
  return s;
}

// Keeps the order of the list, so a comparison with the result checks the order as well as the
// members.
std::vector<std::string> ids(const std::vector<chat::ChatSession>& list) {
  std::vector<std::string> out;
  for (const auto& s : list) out.push_back(s.id);
  return out;
}

// Sorted, because directory_iterator gives no fixed order. The sort goes by byte, which puts
// capitals before lower case, and folders are listed along with files.
std::vector<std::string> files(const std::filesystem::path& dir) {
  std::vector<std::string> out;
  for (const auto& e : std::filesystem::directory_iterator(dir)) out.push_back(e.path().filename().string());
  std::sort(out.begin(), out.end());
  return out;
}

class ThreadsTest : public test::ChatFixture {
 protected:
  // Saves a thread straight into the store, without a request. Later checks lean on the fixed
  // values: title "Old", status "open", and an updated_at older than any stamp the tests expect
  // from an update.
  chat::ChatSession cached(std::string id, std::optional<std::string> channel = std::nullopt) {
    chat::ChatSession s{id, "Old", "2024-01-01T00:00:00Z", "2024-01-02T00:00:00Z"};
    s.channel = std::move(channel);
    s.status = "open";
    chat::save_session(account_dir(), s);
    return s;
  }
  // Needs at least one recorded request, since back() of an empty list is undefined.
  json last_body() { return svc.requests().back().json(); }
};

TEST_F(ThreadsTest, ListMirrorsTheServiceAndPrunesStaleThreads) {
  // Both files must go, for different reasons: "stale" is absent from the reply, while "untitled"
  // is in it but has an empty title.
  cached("stale");
  cached("untitled");
  const auto dir = chat::chat_sessions_path(account_dir());
  // Pruning may take only names that end in ".json" in lower case, so a temporary file, a text
  // file and an upper-case extension all have to survive.
  std::ofstream(dir / "x.json.tmp") << "{}";
  std::ofstream(dir / "notes.txt") << "keep";
  std::ofstream(dir / "X.JSON") << "{}";
  // Folders named like thread files, empty and not, are not thread files.
  std::filesystem::create_directory(dir / "empty.json");
  // The two folders test different things. std::filesystem::remove deletes an empty folder, so
  // empty.json would vanish if pruning went by name alone, while full.json would make that call
  // fail.
  std::filesystem::create_directories(dir / "full.json" / "inner");
  // B was updated in January and A in September, so sorting by time would swap them. B also shows
  // that a title_ciphertext beside the plain title does not hide a thread. The last two, with an
  // empty and a null title, must appear neither in the result nor in the folder.
  svc.enqueue("GET", "/chat/sessions",
              Reply::json(200, {{"sessions",
                                 {wire("B", "2024-01-01T00:00:00Z", {{"title_ciphertext", "zzz"}, {"pinned", true}}),
                                  wire("A", "2024-09-01T00:00:00Z"), wire("a/b", "2024-02-01T00:00:00Z"),
                                  wire("untitled", "2024-03-01T00:00:00Z", {{"title_plaintext", ""}}),
                                  wire("nulltitle", "2024-03-01T00:00:00Z", {{"title_plaintext", nullptr}})}}}));
  auto listed = fetch_sessions(*client());
  ASSERT_TRUE(listed.has_value()) << backend_error_to_string(listed.error());
  EXPECT_EQ(ids(*listed), (std::vector<std::string>{"B", "A", "a/b"}));  // the service's order
  // The id "a/b" is stored as a_b.json, since a slash cannot be part of a file name. The id itself
  // comes back unchanged in the list above.
  EXPECT_EQ(files(dir), (std::vector<std::string>{"A.json", "B.json", "X.JSON", "a_b.json", "empty.json", "full.json", "notes.txt",
                                      "x.json.tmp"}));

  // An empty list empties the folder of thread files.
  svc.enqueue("GET", "/chat/sessions", Reply::json(200, {{"sessions", json::array()}}));
  ASSERT_TRUE(fetch_sessions(*client()).has_value());
  EXPECT_EQ(files(dir), (std::vector<std::string>{"X.JSON", "empty.json", "full.json", "notes.txt", "x.json.tmp"}));
}

TEST_F(ThreadsTest, ABadListChangesNothingAndTheCacheAnswersNewestFirst) {
  cached("old");
  // Updated in 2025 against 2024 for "old", so the cache must answer with "new" first.
  chat::save_session(account_dir(), {"new", "N", "c", "2025-01-01T00:00:00Z"});
  // Each body arrives with status 200 but is not a usable list: the key is missing, the list is
  // null, or a thread has no updated_at. The caller gets the cached list instead of an error, and
  // the same two ids in every round show that nothing was pruned and "x" was not stored.
  for (const std::string body : {R"({"nope":[]})", R"({"sessions":null})",
                                 R"({"sessions":[{"id":"x","title_plaintext":"t","created_at":"c"}]})"}) {
    svc.enqueue("GET", "/chat/sessions", Reply::text(200, body, "application/json"));
    auto listed = fetch_sessions(*client());
    ASSERT_TRUE(listed.has_value()) << body;
    EXPECT_EQ(ids(*listed), (std::vector<std::string>{"new", "old"})) << body;
  }
  // With both tokens gone the cache still answers. The request count stays at three, one for each
  // body above, so the signed-out call sent nothing.
  ASSERT_TRUE(store->remove("id_token"));
  ASSERT_TRUE(store->remove("access_token"));
  EXPECT_EQ(ids(fetch_sessions(*client()).value()), (std::vector<std::string>{"new", "old"}));
  EXPECT_EQ(svc.requests().size(), 3u);
}

TEST_F(ThreadsTest, ListFailuresWithAnEmptyStoreReachTheCaller) {
  // With nothing cached to fall back on, the error itself is returned. A 404 is final after one
  // request, while a 503 is tried three times and the error carries the body of the last reply,
  // "c".
  const struct {
    std::string base;
    std::vector<Reply> replies;
    std::string error;
    std::size_t requests;
  } cases[] = {
      {"REPLACE_ME", {}, "backend not configured", 0},
      {"", {Reply::text(404, "missing")}, "http 404: missing", 1},
      {"", {Reply::text(503, "a"), Reply::text(503, "b"), Reply::text(503, "c")}, "http 503: c", 3},
  };
  for (const auto& tc : cases) {
    // Drops the requests of the previous case, so that the count below belongs to this one.
    svc.clear();
    for (const auto& r : tc.replies) svc.enqueue("GET", "/chat/sessions", r);
    auto listed = fetch_sessions(*client(tc.base));
    ASSERT_FALSE(listed.has_value());
    EXPECT_EQ(backend_error_to_string(listed.error()), tc.error);
    EXPECT_EQ(svc.requests().size(), tc.requests);
  }
}

TEST_F(ThreadsTest, UpsertPostsAnyValueUnchanged) {
  svc.on("POST", "/chat/sessions", Reply::empty(204));
  // A bare number and a nested object: the value is sent as it is, without being checked for the
  // shape of a thread. Both sides come from the same json value, so their key order agrees.
  for (const json& value : {json(42), json{{"z", 1}, {"a", {{"y", 2}, {"b", 3}}}}}) {
    ASSERT_TRUE(upsert_session(*client(), value).has_value());
    EXPECT_EQ(svc.requests().back().body, value.dump());
  }
  // upsert_session only sends; it leaves no thread in the store.
  EXPECT_TRUE(chat::load_sessions(account_dir()).empty());
}

TEST_F(ThreadsTest, UpdatesPatchTheCachedThreadThenPostItWhole) {
  svc.on("POST", "/chat/sessions", Reply::empty(200));
  // Fixes the time, so that updated_at can be compared exactly. It differs from the cached
  // 2024-01-02, which shows that every update sets it anew.
  clock->set(Clock::WallTime{std::chrono::seconds{1'714'554'187}});  // 2024-05-01T09:03:07Z
  const std::string stamp = "2024-05-01T09:03:07Z";
  // Three threads that differ only in channel: none, "project" and "slack". The rename cases below
  // depend on it, as only the "slack" thread gains a recipient_name.
  cached("x");
  cached("proj", "project");
  cached("chan", "slack");

  ASSERT_TRUE(push_session_update(*client(), "x", json{{"pinned", true}}).has_value());
  // The patch holds only "pinned", yet the whole cached thread is posted, with its keys in
  // alphabetical order. The thread has no channel, and the key is left out rather than sent as
  // null.
  EXPECT_EQ(svc.requests().back().body,
            R"({"created_at":"2024-01-01T00:00:00Z","id":"x","pinned":true,"status":"open","title_plaintext":"Old","updated_at":")" +
                stamp + "\"}");
  // The cases share one store and run in order. Those that expect "x" to be still "open" must come
  // before the one that sets it to "newReply".
  const struct {
    std::function<std::expected<void, BackendError>()> run;
    std::string id;
    json expected_subset;
    std::string title;
    std::optional<std::string> recipient, status;
  } cases[] = {
      {[&] { return push_session_update(*client(), "x", json{{"notification_muted_until", nullptr}}); }, "x",
       {{"notification_muted_until", nullptr}}, "Old", std::nullopt, "open"},
      {[&] { return push_session_update(*client(), "x", json{{"notification_sound_enabled", false}}); }, "x",
       {{"notification_sound_enabled", false}}, "Old", std::nullopt, "open"},
      {[&] { return patch_session_status(*client(), "x", "newReply"); }, "x", {{"status", "newReply"}}, "Old",
       std::nullopt, "newReply"},
      {[&] { return rename_thread(*client(), "chan", "Team sync"); }, "chan",
       {{"title_plaintext", "Team sync"}, {"recipient_name", "Team sync"}, {"channel", "slack"}}, "Team sync",
       "Team sync", "open"},
      {[&] { return rename_thread(*client(), "proj", "Plan"); }, "proj", {{"title_plaintext", "Plan"}}, "Plan",
       std::nullopt, "open"},
  };
  for (const auto& tc : cases) {
    ASSERT_TRUE(tc.run().has_value());
    auto body = last_body();
    // Only the listed keys are compared, because the body also carries the rest of the thread.
    for (auto& [k, v] : tc.expected_subset.items()) EXPECT_EQ(body[k], v) << k;
    EXPECT_EQ(body.contains("recipient_name"), tc.recipient.has_value());
    EXPECT_FALSE(body.contains("recipient_handle"));
    EXPECT_EQ(body["updated_at"], stamp);
    auto threads = chat::load_sessions(account_dir());
    // Looks the thread up by id, as three threads are stored and all of them may carry the same
    // updated_at.
    auto it = std::find_if(threads.begin(), threads.end(), [&](const auto& s) { return s.id == tc.id; });
    ASSERT_NE(it, threads.end());
    EXPECT_EQ(it->title, tc.title);
    EXPECT_EQ(it->recipient_name, tc.recipient);
    EXPECT_EQ(it->status, tc.status);
    EXPECT_EQ(it->updated_at, stamp);
  }
}

TEST_F(ThreadsTest, UpdateFailuresAndTheLocalSaveBeforeTheRequest) {
  // Not cached: refused without a request.
  auto missing = push_session_update(*client(), "ghost", json{{"pinned", true}});
  ASSERT_FALSE(missing.has_value());
  EXPECT_EQ(backend_error_to_string(missing.error()), "session ghost not in the local cache");
  EXPECT_TRUE(svc.requests().empty());

  // The service fails: the patch stays saved.
  cached("x");
  // Three failures are queued, so that repeated tries fail as well and the error reaches the
  // caller.
  for (int i = 0; i < 3; ++i) svc.enqueue("POST", "/chat/sessions", Reply::text(503, "down"));
  auto failed = patch_session_status(*client(), "x", "done");
  ASSERT_FALSE(failed.has_value());
  EXPECT_EQ(backend_error_to_string(failed.error()), "http 503: down");
  EXPECT_EQ(chat::load_sessions(account_dir())[0].status, "done");

  // Not signed in: nothing changes, nothing is sent.
  ASSERT_TRUE(store->remove("id_token"));
  ASSERT_TRUE(store->remove("access_token"));
  // Forgets the failed posts, so that the final check covers both the rename and the delete that
  // follow.
  svc.clear();
  auto out = rename_thread(*client(), "x", "New");
  ASSERT_FALSE(out.has_value());
  EXPECT_EQ(backend_error_to_string(out.error()), "not signed in");
  // Unlike after a failed request, the store is untouched here: the sign-in check comes before the
  // local save.
  EXPECT_EQ(chat::load_sessions(account_dir())[0].title, "Old");
  // The tokens are already gone, yet the error is not "not signed in", so this refusal comes
  // before the sign-in check.
  EXPECT_EQ(backend_error_to_string(delete_thread(*client(), "assistant").error()),
            "the Assistant thread cannot be deleted");
  EXPECT_TRUE(svc.requests().empty());
}

TEST_F(ThreadsTest, DeleteTreats404AsDoneAndLeavesTheStore) {
  cached("t/1");
  chat::write_chat_message(account_dir(), {"m", "t/1", "user", "b", "sent", "1"});
  // One reply for each of the three deletes below, used in this order: 404 and 204 both count as
  // success, 403 is an error.
  svc.enqueue("DELETE", "/chat/sessions/*", Reply::text(404, "gone"));
  svc.enqueue("DELETE", "/chat/sessions/*", Reply::empty(204));
  svc.enqueue("DELETE", "/chat/sessions/*", Reply::text(403, "no"));
  EXPECT_TRUE(delete_thread(*client(), "t/1").has_value());
  EXPECT_TRUE(delete_thread(*client(), "t/1").has_value());
  EXPECT_EQ(backend_error_to_string(delete_thread(*client(), "t/1").error()), "http 403: no");
  // The slash is sent as %2F, so the id stays a single segment of the path.
  EXPECT_EQ(svc.requests()[0].target, "/chat/sessions/t%2F1");
  // Two deletes have succeeded, but the thread and its message are still stored: delete_thread
  // leaves the local copy alone. The thread file goes when a fetched list no longer names it.
  EXPECT_EQ(chat::load_sessions(account_dir()).size(), 1u);
  EXPECT_EQ(chat::load_chat_messages(account_dir(), "t/1").size(), 1u);
}

TEST(SessionStamp, SecondsInUtcAndTheEpochForEarlierTimes) {
  using namespace std::chrono;
  // The 999 milliseconds are cut off, not rounded up to :08.
  EXPECT_EQ(session_stamp(system_clock::time_point{seconds{1'714'554'187} + milliseconds{999}}), "2024-05-01T09:03:07Z");
  // Five seconds before the epoch would be 23:59:55 on the last day of 1969; such times are raised
  // to the epoch.
  EXPECT_EQ(session_stamp(system_clock::time_point{seconds{-5}}), "1970-01-01T00:00:00Z");
}

}  // namespace
}  // namespace tallowmere::backend
