// The local chat store in a temporary folder: file names, the JSON form,
// ordering and what survives broken files.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include <sys/stat.h>

#include "chat/records.h"
#include "chat/store.h"
#include "support/temp_dir.h"
#include "util/fs.h"

namespace tallowmere::chat {
namespace {

namespace stdfs = std::filesystem;

ChatMessage message(std::string id, std::string created_at, std::string session = "s1") {
  ChatMessage m;
  m.id = std::move(id);
  m.session_id = std::move(session);
  m.role = "user";
  m.body = "hi";
  m.status = "sent";
  m.created_at = std::move(created_at);
  return m;
}

void write_text(const stdfs::path& path, std::string_view text) {
  std::ofstream(path, std::ios::binary) << text;
}

std::vector<std::string> ids(const std::vector<ChatMessage>& list) {
  std::vector<std::string> out;
  for (const auto& m : list) out.push_back(m.id);
  return out;
}

TEST(SanitizeFileComponent, KeepsSafeCharactersAndReplacesEveryOtherCharacterOnce) {
  const struct {
    std::string in, out;
  } cases[] = {
      {"", "_"},
      {".", "_"},
      {"..", "_"},
      {"...", "..."},
      {"a/b\\c:d", "a_b_c_d"},
      {"h\xC3\xA9llo", "h_llo"},
      {"\xF0\x9F\x98\x80", "_"},
      {"../x", ".._x"},
      {"1b9d6bcd-bbfd-4b2d-9b5d-ab8dfbbd4bed", "1b9d6bcd-bbfd-4b2d-9b5d-ab8dfbbd4bed"},
      {"a\nb\0c", "a_b"},  // the literal stops at the NUL
      {"\xFF\xFE", "__"},  // stray bytes are one character each
  };
  for (const auto& c : cases) EXPECT_EQ(sanitize_file_component(c.in), c.out) << c.in;
}

TEST(ChatRecords, MessageRoundTripsAndWritesEveryKeyInOrder) {
  ChatMessage m = message("m1", "2024-05-01T10:00:00Z");
  m.attachment_ids = {"a1", "a2"};
  m.kind = "text";
  m.payload_json = "{\"x\":1}";
  m.source = "slack";
  m.cron_job_name = "daily";
  m.body = "caf\xC3\xA9 \"q\"";
  auto text = serialize_chat_message(m);
  EXPECT_EQ(text,
            "{\"id\":\"m1\",\"sessionId\":\"s1\",\"role\":\"user\",\"body\":\"caf\xC3\xA9 \\\"q\\\"\",\"status\":\"sent\","
            "\"createdAt\":\"2024-05-01T10:00:00Z\",\"attachmentIds\":[\"a1\",\"a2\"],\"kind\":\"text\","
            "\"payloadJson\":\"{\\\"x\\\":1}\",\"source\":\"slack\",\"cronJobName\":\"daily\",\"resolvesMessageId\":null}");
  auto back = parse_chat_message(text);
  ASSERT_TRUE(back.has_value()) << back.error();
  EXPECT_EQ(*back, m);
}

// The message writer is written by hand for speed; its bytes must be those
// of the record's JSON value dumped by the JSON library, or every sync would
// find every file changed.
TEST(ChatRecords, MessageTextIsTheJsonValueDumped) {
  const std::string texts[] = {
      "",
      "plain words",
      "quote \" backslash \\ slash /",
      std::string("controls \b\f\n\r\t \x01\x1f end\x7f") + std::string(1, '\0') + "after nul",
      "caf\xC3\xA9 \xE2\x9C\x93 \xF0\x9F\x98\x80",
      "bad \xFF byte",
      "overlong \xC0\xAF",
      "surrogate \xED\xA0\x80",
      "cut \xE2\x9C",
  };
  std::vector<ChatMessage> thread;
  json::OrderedJson array = json::OrderedJson::array();
  EXPECT_EQ(serialize_chat_messages(thread), json::dump(array));
  for (const auto& text : texts) {
    ChatMessage m = message(text, text, text);
    m.body = text;
    m.attachment_ids = {text, "a2"};
    m.kind = text;
    m.source = text;
    EXPECT_EQ(serialize_chat_message(m), json::dump(chat_message_json(m))) << text;
    thread.push_back(m);
    array.push_back(chat_message_json(m));
    m.attachment_ids.clear();
    m.kind.reset();
    m.payload_json = text;
    m.resolves_message_id = text;
    EXPECT_EQ(serialize_chat_message(m), json::dump(chat_message_json(m))) << text;
    thread.push_back(m);
    array.push_back(chat_message_json(m));
  }
  // The reply of a listing is these texts joined: the same bytes as the array.
  EXPECT_EQ(serialize_chat_messages(thread), json::dump(array));
}

TEST(ChatRecords, ReadingRules) {
  const std::string base = R"("id":"m","sessionId":"s","role":"user","body":"","status":"sent")";
  const struct {
    std::string text;
    bool ok;
  } cases[] = {
      {"{" + base + R"(,"createdAt":"t"})", true},
      {"{" + base + "}", false},                                                    // createdAt missing
      {"{" + base + R"(,"createdAt":"t","extra":[1,{}]})", true},                   // unknown key
      {"{" + base + R"(,"createdAt":"t","attachmentIds":null})", false},            // null list
      {"{" + base + R"(,"createdAt":"t","attachmentIds":[1]})", false},             // not texts
      {"{" + base + R"(,"createdAt":"t","kind":null})", true},                      // null optional
      {"{" + base + R"(,"createdAt":"t","kind":3})", false},                        // wrong type
      {"{" + base + R"(,"createdAt":"t","id":"again"})", false},                    // duplicate key
      {"{" + base + R"(,"createdAt":"t"} x)", false},                               // trailing bytes
      {"{" + base + R"(,"created_at":"t"})", false},                                // no aliases
      {"{" + base + R"(,"createdAt":"t")", false},                                  // truncated
      {"[]", false},
  };
  for (const auto& c : cases) EXPECT_EQ(parse_chat_message(c.text).has_value(), c.ok) << c.text;
  auto nullkind = parse_chat_message("{" + base + R"(,"createdAt":"t","kind":null})");
  ASSERT_TRUE(nullkind.has_value());
  EXPECT_FALSE(nullkind->kind.has_value());
  EXPECT_TRUE(nullkind->attachment_ids.empty());
  EXPECT_NE(serialize_chat_message(*nullkind).find("\"kind\":null"), std::string::npos);
}

TEST(ChatStore, MessagesLoadOldestFirstByteWiseAndBrokenFilesAreSkipped) {
  test::TempDir tmp;
  const auto dir = tmp.path();
  write_chat_message(dir, message("b", "2024-05-01T10:00:00Z"));
  write_chat_message(dir, message("a", "2024-05-01T10:00:00.5Z"));
  write_chat_message(dir, message("c", "2024-04-30T23:59:59Z"));
  const auto folder = chat_message_dir(dir, "s1");
  write_text(folder / "trunc.json", R"({"id":"t","sessionId":"s1","role":"user")");
  write_text(folder / "garbage.json", "\x01not json");
  write_text(folder / "x.JSON", serialize_chat_message(message("upper", "0")));
  write_text(folder / "b.json.tmp", serialize_chat_message(message("tmp", "0")));
  write_text(folder / ".json", serialize_chat_message(message("dot", "0")));
  stdfs::create_directory(folder / "dir.json");

  EXPECT_EQ(ids(load_chat_messages(dir, "s1")), (std::vector<std::string>{"c", "a", "b"}));
}

// What a sync reads of a thread's folder: every ".json" file once, with its
// own bytes, and nothing else, for a short thread and a long one.
TEST(ChatStore, ThreadFilesOfALongThreadAreReadWhole) {
  test::TempDir tmp;
  const auto folder = chat_message_dir(tmp.path(), "s1");
  for (const std::size_t n : {3u, 2500u}) {
    stdfs::remove_all(folder);
    stdfs::create_directories(folder);
    for (std::size_t i = 0; i < n; ++i) write_text(folder / ("m" + std::to_string(i) + ".json"), std::to_string(i * 7));
    write_text(folder / "m0.json.tmp", "half");
    stdfs::create_directory(folder / "dir.json");
    auto known = read_thread_files(tmp.path(), "s1");
    ASSERT_EQ(known.bytes.size(), n);
    for (std::size_t i = 0; i < n; ++i) {
      ASSERT_EQ(known.bytes["m" + std::to_string(i) + ".json"], std::to_string(i * 7)) << i;
    }
  }
}

// A folder read again: a file unchanged since this process read it is known
// by its digest alone, and every kind of change brings its new bytes back.
TEST(ChatStore, AThreadReadAgainRereadsExactlyTheChangedFiles) {
  test::TempDir tmp;
  testing::SettleFilesAtOnce settled;
  std::vector<ChatMessage> thread;
  for (int i = 0; i < 4; ++i) {
    thread.push_back(message("m" + std::to_string(i), "2024-05-01T09:00:0" + std::to_string(i) + "Z"));
    write_chat_message(tmp.path(), thread.back());
  }
  const auto folder = chat_message_dir(tmp.path(), "s1");
  auto first = read_thread_files(tmp.path(), "s1");
  EXPECT_EQ(first.bytes.size(), 4u);
  auto again = read_thread_files(tmp.path(), "s1");
  EXPECT_TRUE(again.bytes.empty());
  ASSERT_EQ(again.unread.size(), 4u);
  for (const auto& m : thread) {
    EXPECT_TRUE(again.holds(chat_message_file_name(m.id), serialize_chat_message(m))) << m.id;
    auto other = m;
    other.body = "hj";  // same length, other bytes
    EXPECT_FALSE(again.holds(chat_message_file_name(m.id), serialize_chat_message(other))) << m.id;
  }

  thread[1].body = "rewritten";
  write_chat_message(tmp.path(), thread[1]);              // replaced by a rename
  std::ofstream(folder / "m2.json", std::ios::app) << " ";  // grown in place
  stdfs::remove(folder / "m3.json");
  write_text(folder / "m3.json", serialize_chat_message(thread[3]));  // same bytes, a new file
  auto changed = read_thread_files(tmp.path(), "s1");
  EXPECT_EQ(changed.unread.size(), 1u);
  EXPECT_EQ(changed.bytes.size(), 3u);
  EXPECT_EQ(changed.bytes["m1.json"], serialize_chat_message(thread[1]));
  EXPECT_EQ(changed.bytes["m2.json"], serialize_chat_message(thread[2]) + " ");
  EXPECT_EQ(changed.bytes["m3.json"], serialize_chat_message(thread[3]));
}

// Without the test hook a file changed a moment ago is never taken on
// trust: an edit in place in the same tick of the file clock, same length,
// would otherwise go unseen.
TEST(ChatStore, AFreshlyChangedFileIsAlwaysReadAgain) {
  test::TempDir tmp;
  auto m = message("m0", "2024-05-01T09:00:00Z");
  write_chat_message(tmp.path(), m);
  (void)read_thread_files(tmp.path(), "s1");
  auto other = m;
  other.body = "hj";
  write_text(chat_message_dir(tmp.path(), "s1") / "m0.json", serialize_chat_message(other));
  auto again = read_thread_files(tmp.path(), "s1");
  EXPECT_EQ(again.bytes["m0.json"], serialize_chat_message(other));
}

TEST(ChatStore, SessionsLoadNewestFirst) {
  test::TempDir tmp;
  ChatSession older{"t1", "Old", "x", "2024-05-01T09:00:00Z"};
  ChatSession newer{"t2", "New", "x", "2024-05-02T08:00:00Z"};
  save_session(tmp.path(), older);
  save_session(tmp.path(), newer);
  auto sessions = load_sessions(tmp.path());
  ASSERT_EQ(sessions.size(), 2u);
  EXPECT_EQ(sessions[0], newer);
  EXPECT_EQ(sessions[1], older);
}

TEST(ChatStore, ARefreshRewritesOnlyAThreadWhoseRecordChanged) {
  test::TempDir tmp;
  ChatSession thread{"t1", "Plans", "x", "2024-05-01T09:00:00Z"};
  refresh_session(tmp.path(), thread);
  const auto file = chat_sessions_path(tmp.path()) / "t1.json";
  // Every write replaces the file (a rename), so its inode tells a rewrite.
  const auto inode = [&] {
    struct stat info {};
    return ::stat(file.c_str(), &info) == 0 ? info.st_ino : 0;
  };
  const auto first = inode();
  refresh_session(tmp.path(), thread);
  EXPECT_EQ(inode(), first);  // the same bytes: not written again
  thread.status = "newReply";
  refresh_session(tmp.path(), thread);
  EXPECT_NE(inode(), first);
  EXPECT_EQ(load_sessions(tmp.path()), std::vector<ChatSession>{thread});
}

TEST(ChatStore, HostileIdsStayInsideTheirFolder) {
  test::TempDir tmp;
  const auto account = tmp.path() / "acct";
  const std::string long_id(400, 'x');
  for (const std::string id : {"../x", "a/b", "", "..", "/etc/passwd", long_id.c_str()}) {
    write_chat_message(account, message(id, "t", id));
    save_session(account, ChatSession{id, "t", "c", "u"});
    remove_cached_message(account, id, id);
  }
  // Nothing was written beside the account folder.
  for (const auto& entry : stdfs::directory_iterator(tmp.path())) EXPECT_EQ(entry.path().filename(), "acct");
  for (const char* name : {"_.json", ".._x.json", "a_b.json", "_etc_passwd.json"}) {
    EXPECT_TRUE(stdfs::is_regular_file(account / "sessions" / name)) << name;
  }
  // "a/b" and "a:b" share one file; the later write wins.
  write_chat_message(account, message("a/b", "1", "s"));
  auto second = message("a:b", "2", "s");
  write_chat_message(account, second);
  auto loaded = load_chat_messages(account, "s");
  ASSERT_EQ(loaded.size(), 1u);
  EXPECT_EQ(loaded[0], second);
}

TEST(ChatStore, LeftoverTemporaryFileIsIgnoredAndAFailedRenameStillWrites) {
  test::TempDir tmp;
  const auto folder = chat_message_dir(tmp.path(), "s1");
  write_text(folder / "m1.json.tmp", "half");
  EXPECT_TRUE(load_chat_messages(tmp.path(), "s1").empty());
  {
    fs::testing::ScopedRenameFailure failure(EXDEV);
    write_chat_message(tmp.path(), message("m1", "t"));
  }
  EXPECT_FALSE(stdfs::exists(folder / "m1.json.tmp"));
  EXPECT_EQ(ids(load_chat_messages(tmp.path(), "s1")), (std::vector<std::string>{"m1"}));
}

TEST(ChatStore, LoadingAThreadWithoutAFolderCreatesItAndRemoveIgnoresMissingFiles) {
  test::TempDir tmp;
  EXPECT_TRUE(load_chat_messages(tmp.path(), "new").empty());
  EXPECT_TRUE(stdfs::is_directory(tmp.path() / "messages" / "new"));
  remove_cached_message(tmp.path(), "new", "never");
  write_chat_message(tmp.path(), message("m", "t", "new"));
  remove_cached_message(tmp.path(), "new", "m");
  EXPECT_TRUE(load_chat_messages(tmp.path(), "new").empty());
}

}  // namespace
}  // namespace tallowmere::chat
