// The per-account local chat store: one JSON file per thread and per
// message, so the UI can show threads at once and the chat stays usable
// when the chat API cannot be reached.
//
//   <data>/chat/<account>/sessions/<thread>.json
//   <data>/chat/<account>/messages/<thread>/<message>.json
//
// Local chat data fails silently: writes report nothing, unreadable records
// are skipped. Times are opaque texts ordered byte by byte.
#pragma once

#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "chat/records.h"
#include "platform/secret.h"

namespace tallowmere::chat {

namespace stdfs = std::filesystem;

// Keeps ASCII letters, digits, '-', '.' and '_'; every other character (a
// whole UTF-8 sequence counts as one) becomes '_'. "", "." and ".." become
// "_", so a name made from any id stays inside its folder.
std::string sanitize_file_component(std::string_view text);

// The signed-in account's id (also when empty), else "_unscoped".
std::string chat_account_scope(platform::SecretBackend& store);
// <data>/chat/<sanitised scope>; created. <data> is the roaming
// "com.tallowmere" folder, or the private temporary folder when the roaming
// folder cannot be resolved.
stdfs::path chat_store_dir(std::string_view scope);
stdfs::path current_chat_store_dir(platform::SecretBackend& store);
stdfs::path chat_messages_path(const stdfs::path& account_dir);
stdfs::path chat_message_dir(const stdfs::path& account_dir, std::string_view session_id);
stdfs::path chat_sessions_path(const stdfs::path& account_dir);

// Atomic writes ("<name>.json.tmp", then a rename; a failed rename falls
// back to a direct write). Failures are ignored.
void write_chat_message(const stdfs::path& account_dir, const ChatMessage& message);
void save_session(const stdfs::path& account_dir, const ChatSession& session);
// save_session, except that a file that already holds exactly the record's
// text is left alone: a thread list fetched again (every poll of the Slack
// mirror) mostly brings what is stored, and a rewrite costs a flush to disk.
void refresh_session(const stdfs::path& account_dir, const ChatSession& session);

// Oldest first by createdAt (byte-wise, stable).
std::vector<ChatMessage> load_chat_messages(const stdfs::path& account_dir, std::string_view session_id);

// What a sync knows of one thread's folder, read once at its start: the
// bytes of its ".json" files by file name, or, for a file this process has
// read before and that has not changed since, a digest of those bytes; and,
// for a file whose bytes the page turned out to hold already, that message
// itself. Files whose bytes a page would not change are left alone, and the
// thread read back afterwards takes those messages from here instead of the
// disk; every other file is read again then, as it is by that time.
struct FileDigest {
  std::size_t size = 0;
  std::uint64_t hash = 0;
  bool operator==(const FileDigest&) const = default;
};
FileDigest digest_of(std::string_view bytes);

struct ThreadFiles {
  std::unordered_map<std::string, std::string> bytes;
  std::unordered_map<std::string, FileDigest> unread;
  std::unordered_map<std::string, ChatMessage> confirmed;

  // Whether the file `name` held exactly `text` when the folder was read.
  bool holds(const std::string& name, std::string_view text) const;
  // Drops what was known of `name` (it was rewritten or removed).
  void forget(const std::string& name);
};
// Reads the thread's folder. A file that this process read earlier, and
// whose identity, size and change times are still those it had then, is not
// read again: only its digest is kept.
ThreadFiles read_thread_files(const stdfs::path& account_dir, std::string_view session_id);
// The file name a message is kept under in its thread's folder.
std::string chat_message_file_name(std::string_view message_id);
// As load_chat_messages, except that a file named in `known.confirmed` is
// taken from there instead of being read again.
std::vector<ChatMessage> load_chat_messages(const stdfs::path& account_dir, std::string_view session_id,
                                            ThreadFiles known);
// Newest first by updatedAt (byte-wise, stable).
std::vector<ChatSession> load_sessions(const stdfs::path& account_dir);

// Deletes one message file; every failure is ignored.
void remove_cached_message(const stdfs::path& account_dir, std::string_view session_id,
                           std::string_view message_id);

// The body an interrupted reply without text is given.
inline constexpr std::string_view k_interrupted_reply_body =
    "This reply was interrupted before it finished. Ask again to pick it back up.";
// Settles every assistant message left "sending" by a crash: one with text
// becomes "sent", an empty one "failed" with k_interrupted_reply_body.
// Returns how many were rewritten.
std::size_t settle_interrupted_turns(const stdfs::path& account_dir);

namespace testing {
// While it lives, files count as settled at once instead of two seconds
// after their last change, so a test can read a folder twice without
// waiting. Not thread safe; tests only.
class SettleFilesAtOnce {
 public:
  SettleFilesAtOnce();
  ~SettleFilesAtOnce();
  SettleFilesAtOnce(const SettleFilesAtOnce&) = delete;
  SettleFilesAtOnce& operator=(const SettleFilesAtOnce&) = delete;
};
// Forgets every file read so far, as a new process would start.
void forget_read_files();
}  // namespace testing

}  // namespace tallowmere::chat
