#include "chat/store.h"

#include <algorithm>
#include <system_error>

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
bool has_json_extension(const std::string& name) {
  auto dot = name.rfind('.');
  if (dot == std::string::npos || dot == 0) return false;
  return name.compare(dot + 1, std::string::npos, "json") == 0;
}

void write_record(const stdfs::path& target, const std::string& text) {
  (void)fs::atomic_write(target, text, 0600, fs::RenameFallback::WriteDirect);
}

template <class Record, class Parse>
std::vector<Record> load_records(const stdfs::path& dir, Parse parse) {
  std::vector<Record> out;
  std::error_code ec;
  stdfs::directory_iterator it(dir, ec);
  if (ec) return out;
  for (const stdfs::directory_iterator end; it != end; it.increment(ec)) {
    if (ec) break;
    const std::string name = it->path().filename().string();
    if (!has_json_extension(name)) continue;
    auto text = fs::read_file(it->path());
    if (!text) continue;
    auto record = parse(*text);
    if (!record) continue;
    out.push_back(std::move(*record));
  }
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
  write_record(dir / (sanitize_file_component(message.id) + ".json"), serialize_chat_message(message));
}

void save_session(const stdfs::path& account_dir, const ChatSession& session) {
  auto dir = chat_sessions_path(account_dir);
  write_record(dir / (sanitize_file_component(session.id) + ".json"), serialize_chat_session(session));
}

std::vector<ChatMessage> load_chat_messages(const stdfs::path& account_dir, std::string_view session_id) {
  auto out = load_records<ChatMessage>(chat_message_dir(account_dir, session_id),
                                       [](std::string_view t) { return parse_chat_message(t); });
  std::stable_sort(out.begin(), out.end(),
                   [](const ChatMessage& a, const ChatMessage& b) { return a.created_at < b.created_at; });
  return out;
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
  stdfs::remove(chat_message_dir(account_dir, session_id) / (sanitize_file_component(message_id) + ".json"), ec);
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

}  // namespace tallowmere::chat
