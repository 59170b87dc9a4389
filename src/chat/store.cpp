#include "chat/store.h"

#include <algorithm>
#include <cstdint>
#include <functional>
#include <future>
#include <mutex>
#include <optional>
#include <span>
#include <system_error>
#include <thread>

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>

#include "backend/auth.h"
#include "util/fs.h"
#include "util/text.h"

namespace tallowmere::chat {
namespace {

bool keep_ascii(unsigned char c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == '.' ||
         c == '_';
}

// Bytes of the UTF-8 sequence a lead byte starts; 1 for a stray byte.
std::size_t sequence_length(unsigned char lead) {
  if (lead >= 0xF0 && lead <= 0xF4) return 4;
  if (lead >= 0xE0) return lead <= 0xEF ? 3 : 1;
  if (lead >= 0xC2) return 2;
  return 1;
}

bool is_continuation(unsigned char c) { return (c & 0xC0) == 0x80; }

stdfs::path created(stdfs::path dir) {
  (void)fs::ensure_dir(dir);
  return dir;
}

// The extension is the text after the last '.', a leading dot starting none.
bool has_json_extension(std::string_view name) {
  auto dot = name.rfind('.');
  if (dot == std::string_view::npos || dot == 0) return false;
  return name.substr(dot + 1) == "json";
}

void write_record(const stdfs::path& target, const std::string& text) {
  (void)fs::atomic_write(target, text, 0600, fs::RenameFallback::WriteDirect);
}

// The whole file `name` of an open folder. Looking each name up in the
// folder itself spares resolving the store's long path once per file, which
// is much of what listing a long thread costs. With `opened`, the file's
// status is taken from the open file before its first byte is read.
std::optional<std::string> read_in_folder(int folder, const char* name, struct stat* opened = nullptr) {
  auto file = fs::open_regular_file_at(folder, name);
  if (!file) return std::nullopt;  // a folder or a pipe named "x.json" ends here too
  const int fd = *file;
  if (opened != nullptr && ::fstat(fd, opened) != 0) {
    ::close(fd);
    return std::nullopt;
  }
  std::string out;
  char buffer[16384];
  while (true) {
    const ssize_t got = ::read(fd, buffer, sizeof buffer);
    if (got < 0) {
      if (errno == EINTR) continue;
      ::close(fd);
      return std::nullopt;
    }
    if (got == 0) break;
    out.append(buffer, static_cast<std::size_t>(got));
  }
  ::close(fd);
  return out;
}

// Calls `take(name)` for every entry of an open folder whose name ends in
// ".json", in directory order.
template <class Take>
void for_each_json_name(int folder, Take take) {
  const int listed = ::dup(folder);  // the listing owns the descriptor it is given
  if (listed < 0) return;
  DIR* listing = ::fdopendir(listed);
  if (listing == nullptr) {
    ::close(listed);
    return;
  }
  while (const dirent* entry = ::readdir(listing)) {
    const std::string_view name = entry->d_name;
    if (name == "." || name == ".." || !has_json_extension(name)) continue;
    take(std::string(name));
  }
  ::closedir(listing);
}

// Calls `take(name, folder)` for every entry of the folder whose name ends
// in ".json", in directory order, with the open folder to read it from.
template <class Take>
void for_each_json_file(const stdfs::path& dir, Take take) {
  const int folder = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (folder < 0) return;
  for_each_json_name(folder, [&](std::string name) { take(std::move(name), folder); });
  ::close(folder);
}

// The files this process has read, by identity, with what they held then.
// A file whose inode, size and both change times still match holds the
// same bytes: every writer of ours replaces a file by renaming a new one
// over it, and an edit in place moves the change time, which no program
// can set back. So a thread opened again is checked with one status call
// per message instead of a read.
class SeenFiles {
 public:
  std::optional<FileDigest> lookup(const struct stat& st) {
    std::lock_guard lock(mutex_);
    auto it = files_.find(Key{st.st_dev, st.st_ino});
    if (it == files_.end() || !same_times(it->second, st)) return std::nullopt;
    return it->second.digest;
  }

  void clear() {
    std::lock_guard lock(mutex_);
    files_.clear();
  }

  void record(const struct stat& st, FileDigest digest) {
    if (!S_ISREG(st.st_mode) || static_cast<std::size_t>(st.st_size) != digest.size) return;
    // File times come from a clock that ticks in steps of milliseconds: an
    // edit in the same step as the read would leave them as they were, so
    // a file changed in the last seconds is read again next time.
    timespec now{};
    ::clock_gettime(CLOCK_REALTIME, &now);
    if (st.st_ctim.tv_sec + settled_seconds > now.tv_sec) return;
    std::lock_guard lock(mutex_);
    // Rewritten files leave entries for inodes that are gone; a bound keeps
    // a long session from growing without end.
    if (files_.size() >= k_max_entries) files_.clear();
    files_.insert_or_assign(Key{st.st_dev, st.st_ino}, Seen{st.st_mtim, st.st_ctim, digest});
  }

 public:
  // How long after its last change a file is taken on trust; tests shorten it.
  static constexpr std::time_t k_settled_seconds = 2;
  std::time_t settled_seconds = k_settled_seconds;

 private:
  static constexpr std::size_t k_max_entries = 1 << 20;

  struct Key {
    dev_t dev;
    ino_t ino;
    bool operator==(const Key&) const = default;
  };
  struct KeyHash {
    std::size_t operator()(const Key& k) const noexcept {
      return std::hash<std::uint64_t>{}(static_cast<std::uint64_t>(k.ino) * 0x9E3779B97F4A7C15ULL ^ k.dev);
    }
  };
  struct Seen {
    timespec mtime;
    timespec ctime;
    FileDigest digest;
  };

  static bool same_time(const timespec& a, const timespec& b) { return a.tv_sec == b.tv_sec && a.tv_nsec == b.tv_nsec; }
  static bool same_times(const Seen& seen, const struct stat& st) {
    return static_cast<std::size_t>(st.st_size) == seen.digest.size && same_time(seen.mtime, st.st_mtim) &&
           same_time(seen.ctime, st.st_ctim);
  }

  std::mutex mutex_;
  std::unordered_map<Key, Seen, KeyHash> files_;
};

SeenFiles& seen_files() {
  static SeenFiles* files = new SeenFiles();  // never destroyed: syncs may run at exit
  return *files;
}

template <class Record, class Parse>
std::vector<Record> load_records(const stdfs::path& dir, Parse parse) {
  std::vector<Record> out;
  for_each_json_file(dir, [&](const std::string& name, int folder) {
    auto text = read_in_folder(folder, name.c_str());
    if (!text) return;
    if (auto record = parse(*text)) out.push_back(std::move(*record));
  });
  return out;
}

// Oldest first by createdAt, byte-wise and stable. The records are large, so
// their order is worked out on pointers and each is moved once.
std::vector<ChatMessage> oldest_first(std::vector<ChatMessage> messages) {
  std::vector<ChatMessage*> order;
  order.reserve(messages.size());
  for (auto& m : messages) order.push_back(&m);
  std::stable_sort(order.begin(), order.end(),
                   [](const ChatMessage* a, const ChatMessage* b) { return a->created_at < b->created_at; });
  std::vector<ChatMessage> out;
  out.reserve(messages.size());
  for (auto* m : order) out.push_back(std::move(*m));
  return out;
}

}  // namespace

std::string sanitize_file_component(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size();) {
    const auto c = static_cast<unsigned char>(text[i]);
    if (c < 0x80) {
      out.push_back(keep_ascii(c) ? static_cast<char>(c) : '_');
      ++i;
      continue;
    }
    // One character, however many bytes it takes, becomes one '_'.
    std::size_t len = sequence_length(c);
    std::size_t j = i + 1;
    while (j < text.size() && j < i + len && is_continuation(static_cast<unsigned char>(text[j]))) ++j;
    out.push_back('_');
    i = j;
  }
  if (out.empty() || out == "." || out == "..") return "_";
  return out;
}

std::string chat_account_scope(platform::SecretBackend& store) {
  auto id = backend::read_secret(store, "account_id");
  return id ? *id : std::string("_unscoped");
}

stdfs::path chat_store_dir(std::string_view scope) {
  stdfs::path base = fs::data_dir();
  if (fs::roaming_dir().empty()) {
    auto temp = fs::private_temp_dir();
    base = temp ? *temp / "com.tallowmere" : stdfs::path("com.tallowmere");
  }
  return created(base / "chat" / sanitize_file_component(scope));
}

stdfs::path current_chat_store_dir(platform::SecretBackend& store) {
  return chat_store_dir(chat_account_scope(store));
}

stdfs::path chat_messages_path(const stdfs::path& account_dir) { return created(account_dir / "messages"); }

stdfs::path chat_message_dir(const stdfs::path& account_dir, std::string_view session_id) {
  return created(chat_messages_path(account_dir) / sanitize_file_component(session_id));
}

stdfs::path chat_sessions_path(const stdfs::path& account_dir) { return created(account_dir / "sessions"); }

void write_chat_message(const stdfs::path& account_dir, const ChatMessage& message) {
  auto dir = chat_message_dir(account_dir, message.session_id);
  write_record(dir / chat_message_file_name(message.id), serialize_chat_message(message));
}

void save_session(const stdfs::path& account_dir, const ChatSession& session) {
  auto dir = chat_sessions_path(account_dir);
  write_record(dir / (sanitize_file_component(session.id) + ".json"), serialize_chat_session(session));
}

void refresh_session(const stdfs::path& account_dir, const ChatSession& session) {
  const auto file = chat_sessions_path(account_dir) / (sanitize_file_component(session.id) + ".json");
  const std::string text = serialize_chat_session(session);
  if (auto stored = fs::read_file(file); stored && *stored == text) return;
  write_record(file, text);
}

std::vector<ChatMessage> load_chat_messages(const stdfs::path& account_dir, std::string_view session_id) {
  return oldest_first(load_records<ChatMessage>(chat_message_dir(account_dir, session_id),
                                                [](std::string_view t) { return parse_chat_message(t); }));
}

std::vector<ChatMessage> load_chat_messages(const stdfs::path& account_dir, std::string_view session_id,
                                            ThreadFiles known) {
  std::vector<ChatMessage> out;
  for_each_json_file(chat_message_dir(account_dir, session_id), [&](const std::string& name, int folder) {
    if (auto hit = known.confirmed.find(name); hit != known.confirmed.end()) {
      out.push_back(std::move(hit->second));
      return;
    }
    auto text = read_in_folder(folder, name.c_str());
    if (!text) return;
    if (auto record = parse_chat_message(*text)) out.push_back(std::move(*record));
  });
  return oldest_first(std::move(out));
}

FileDigest digest_of(std::string_view bytes) { return FileDigest{bytes.size(), std::hash<std::string_view>{}(bytes)}; }

bool ThreadFiles::holds(const std::string& name, std::string_view text) const {
  if (auto hit = bytes.find(name); hit != bytes.end()) return hit->second == text;
  // The sizes first: a text of another length needs no digest.
  if (auto hit = unread.find(name); hit != unread.end()) {
    return hit->second.size == text.size() && hit->second == digest_of(text);
  }
  return false;
}

void ThreadFiles::forget(const std::string& name) {
  bytes.erase(name);
  unread.erase(name);
  confirmed.erase(name);
}

namespace {

void read_known_files(int folder, std::span<std::string> names, ThreadFiles& out) {
  auto& seen = seen_files();
  for (auto& name : names) {
    struct stat st {};
    if (::fstatat(folder, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISREG(st.st_mode)) {
      if (auto digest = seen.lookup(st)) {
        out.unread.emplace(std::move(name), *digest);
        continue;
      }
    }
    struct stat opened {};
    auto text = read_in_folder(folder, name.c_str(), &opened);
    if (!text) continue;
    seen.record(opened, digest_of(*text));
    out.bytes.emplace(std::move(name), std::move(*text));
  }
}

}  // namespace

ThreadFiles read_thread_files(const stdfs::path& account_dir, std::string_view session_id) {
  ThreadFiles out;
  const auto dir = chat_message_dir(account_dir, session_id);
  const int folder = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (folder < 0) return out;
  std::vector<std::string> names;
  for_each_json_name(folder, [&](std::string name) { names.push_back(std::move(name)); });
  // Opening and reading a file is mostly the kernel's work, and it spreads
  // over threads: a long thread's folder is read in a few parts at once.
  constexpr std::size_t k_files_per_part = 1024;
  constexpr std::size_t k_max_parts = 4;
  const std::size_t cores = std::max(1u, std::thread::hardware_concurrency());
  const std::size_t parts = std::min({k_max_parts, cores, std::max<std::size_t>(1, names.size() / k_files_per_part)});
  const std::size_t per_part = (names.size() + parts - 1) / parts;
  std::vector<ThreadFiles> partial(parts - 1);
  std::vector<std::future<void>> running;
  for (std::size_t p = 1; p < parts; ++p) {
    auto slice = std::span(names).subspan(std::min(names.size(), p * per_part));
    slice = slice.first(std::min(slice.size(), per_part));
    auto read = [folder, slice, &into = partial[p - 1]] { read_known_files(folder, slice, into); };
    try {
      running.push_back(std::async(std::launch::async, read));
    } catch (const std::system_error&) {
      read();
    }
  }
  read_known_files(folder, std::span(names).first(std::min(names.size(), per_part)), out);
  for (auto& part : running) part.get();
  ::close(folder);
  for (auto& part : partial) {
    out.bytes.merge(part.bytes);
    out.unread.merge(part.unread);
  }
  return out;
}

std::string chat_message_file_name(std::string_view message_id) {
  return sanitize_file_component(message_id) + ".json";
}

std::vector<ChatSession> load_sessions(const stdfs::path& account_dir) {
  auto out = load_records<ChatSession>(chat_sessions_path(account_dir),
                                       [](std::string_view t) { return parse_chat_session(t); });
  std::stable_sort(out.begin(), out.end(),
                   [](const ChatSession& a, const ChatSession& b) { return b.updated_at < a.updated_at; });
  return out;
}

void remove_cached_message(const stdfs::path& account_dir, std::string_view session_id,
                           std::string_view message_id) {
  std::error_code ec;
  stdfs::remove(chat_message_dir(account_dir, session_id) / chat_message_file_name(message_id), ec);
}

std::size_t settle_interrupted_turns(const stdfs::path& account_dir) {
  std::size_t count = 0;
  std::error_code ec;
  stdfs::directory_iterator it(chat_messages_path(account_dir), ec);
  if (ec) return 0;
  std::vector<std::string> threads;
  for (const stdfs::directory_iterator end; it != end; it.increment(ec)) {
    if (ec) break;
    std::string name = it->path().filename().string();
    if (is_valid_utf8(name)) threads.push_back(std::move(name));
  }
  for (const auto& thread : threads) {
    for (auto& m : load_chat_messages(account_dir, thread)) {
      if (m.role != "assistant" || m.status != "sending") continue;
      if (trim_white_space(m.body).empty()) {
        m.body = std::string(k_interrupted_reply_body);
        m.status = "failed";
      } else {
        m.status = "sent";
      }
      write_chat_message(account_dir, m);
      ++count;
    }
  }
  return count;
}

namespace testing {
SettleFilesAtOnce::SettleFilesAtOnce() { seen_files().settled_seconds = 0; }
SettleFilesAtOnce::~SettleFilesAtOnce() { seen_files().settled_seconds = SeenFiles::k_settled_seconds; }
void forget_read_files() { seen_files().clear(); }
}  // namespace testing

}  // namespace tallowmere::chat
