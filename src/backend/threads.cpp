/*
 * Keeps the chat service's thread list and the local thread files in step. Reads go from the
 * service through a strict parse into the store, and the store answers when the service cannot.
 * Changes go the other way: the cached thread is patched and saved, then posted whole, so a thread
 * has to be cached before it can be changed. Deleting sends the request alone, and the file goes
 * when a later fetch no longer lists the thread.
 */
#include "backend/threads.h"

#include <fmt/format.h>

#include <ctime>
#include <set>
#include <system_error>

#include "backend/auth.h"
#include "backend/chat.h"
#include "backend/retry.h"
#include "chat/store.h"
#include "util/text.h"

namespace tallowmere::backend {
namespace {

std::expected<std::string, BackendError> sessions_url(const BackendClient& client) {
  return join_chat_url(client.config.chat_api_base, "chat/sessions");
}

// Deletes every thread file whose stem is no listed thread's file name;
// names that are not "<stem>.json" are left alone, and so is anything that
// is not a file: a folder named like a record is not ours to remove.
void prune_sessions(const std::filesystem::path& account_dir, const std::vector<chat::ChatSession>& listed) {
  // Ids pass through the same sanitizing as file names, so the comparison is between names and not
  // raw ids. The transparent comparator lets a string_view be looked up without a copy.
  std::set<std::string, std::less<>> keep;
  for (const auto& s : listed) keep.insert(chat::sanitize_file_component(s.id));
  std::error_code ec;
  std::filesystem::directory_iterator it(chat::chat_sessions_path(account_dir), ec);
  // A sessions folder that is absent or cannot be opened simply means nothing to prune.
  if (ec) return;
  for (const std::filesystem::directory_iterator end; it != end; it.increment(ec)) {
    if (ec) break;
    std::error_code type_error;
    // symlink_status does not follow links, so a link to a folder is not taken for a folder;
    // removing it deletes the link and not its target. An entry whose type cannot be read is kept.
    if (it->symlink_status(type_error).type() == std::filesystem::file_type::directory || type_error) continue;
    const std::string name = it->path().filename().string();
    const auto dot = name.rfind('.');
    // Splits at the last dot: "a.b.json" has the stem "a.b". Names with no dot, or with their one
    // dot in front, are skipped.
    if (dot == std::string::npos || dot == 0) continue;
    const std::string_view extension = std::string_view(name).substr(dot + 1);
    const std::string_view stem = std::string_view(name).substr(0, dot);
    if (extension != "json" || !is_valid_utf8(stem)) continue;
    if (keep.contains(stem)) continue;
    std::error_code remove_error;
    // A failed removal is ignored; the file is tried again at the next successful fetch.
    std::filesystem::remove(it->path(), remove_error);
  }
}

std::expected<std::vector<chat::ChatSession>, BackendError> fetch_and_store(BackendClient& client) {
  auto url = sessions_url(client);
  if (!url) return std::unexpected(std::move(url.error()));
  auto token = chat_api_token(client);
  if (!token) return std::unexpected(std::move(token.error()));
  auto reply = send_chat_get(client, *url, *token);
  if (!reply) return std::unexpected(std::move(reply.error()));
  auto sessions = parse_sessions_reply(*reply);
  // The whole reply has to parse before the store is touched, otherwise a malformed list could
  // prune good files.
  if (!sessions) return std::unexpected(BackendError::decode(std::move(sessions.error())));
  const auto dir = chat::current_chat_store_dir(*client.store);
  for (const auto& s : *sessions) chat::refresh_session(dir, s);
  // Threads the parser dropped for want of a title are not in this list either, so their files are
  // pruned as well.
  prune_sessions(dir, *sessions);
  return std::move(*sessions);
}

}  // namespace

std::string session_stamp(std::chrono::system_clock::time_point when) {
  const auto secs = std::chrono::duration_cast<std::chrono::seconds>(when.time_since_epoch()).count();
  // Clamped to the epoch, so a time five seconds before 1970 prints as 1970-01-01T00:00:00Z.
  const std::time_t t = secs < 0 ? 0 : static_cast<std::time_t>(secs);
  std::tm tm{};
  gmtime_r(&t, &tm);
  // tm counts years from 1900 and months from 0, so 125 and 0 print as 2025-01. Fixed-width fields
  // make the stamps sort as text in time order.
  return fmt::format("{:04}-{:02}-{:02}T{:02}:{:02}:{:02}Z", tm.tm_year + 1900, tm.tm_mon + 1, tm.tm_mday, tm.tm_hour,
                     tm.tm_min, tm.tm_sec);
}

std::expected<std::vector<chat::ChatSession>, std::string> parse_sessions_reply(std::string_view body) {
  auto value = json::parse_strict(body);
  if (!value) return std::unexpected(std::move(value.error()));
  if (!value->is_object()) return std::unexpected(std::string("expected an object"));
  json::RecordReader r(*value);
  auto list = r.required<std::vector<json::Json>>("sessions");
  if (!r.ok()) return std::unexpected(r.error());
  std::vector<chat::ChatSession> out;
  for (std::size_t i = 0; i < list.size(); ++i) {
    if (!list[i].is_object()) return std::unexpected(fmt::format("sessions[{}]: expected an object", i));
    json::RecordReader w(list[i]);
    chat::ChatSession s;
    s.id = w.required<std::string>("id");
    // The ciphertext read that follows throws its value away and can matter just through w.ok().
    auto title = w.optional<std::string>("title_plaintext");
    (void)w.optional<std::string>("title_ciphertext");
    s.created_at = w.required<std::string>("created_at");
    s.updated_at = w.required<std::string>("updated_at");
    s.recipient_name = w.optional<std::string>("recipient_name");
    s.recipient_handle = w.optional<std::string>("recipient_handle");
    s.channel = w.optional<std::string>("channel");
    s.status = w.optional<std::string>("status");
    // Comes before the title test, so a malformed thread fails the list even when it is untitled
    // and would have been dropped.
    if (!w.ok()) return std::unexpected(fmt::format("sessions[{}]: {}", i, w.error()));
    if (!title || title->empty()) continue;  // nothing to show for an untitled thread
    s.title = std::move(*title);
    out.push_back(std::move(s));
  }
  return out;
}

std::expected<std::vector<chat::ChatSession>, BackendError> fetch_sessions(BackendClient& client) {
  auto fetched = fetch_and_store(client);
  if (fetched) return fetched;
  auto cached = chat::load_sessions(chat::current_chat_store_dir(*client.store));
  // With nothing cached the original error is returned, because an empty list would look like an
  // account without threads. Otherwise the cached list hides the error from the caller.
  if (cached.empty()) return fetched;
  return cached;
}

std::expected<void, BackendError> upsert_session(BackendClient& client, const json::Json& session) {
  auto url = sessions_url(client);
  if (!url) return std::unexpected(std::move(url.error()));
  return post_chat_json(client, *url, session);
}

std::expected<void, BackendError> push_session_update(BackendClient& client, std::string_view session_id,
                                                      const json::Json& patch) {
  auto url = sessions_url(client);
  if (!url) return std::unexpected(std::move(url.error()));
  // Fetched before the cache is changed, so a missing token leaves the local thread as it was.
  auto token = chat_api_token(client);
  if (!token) return std::unexpected(std::move(token.error()));
  const auto dir = chat::current_chat_store_dir(*client.store);
  std::optional<chat::ChatSession> cached;
  for (auto& s : chat::load_sessions(dir)) {
    if (s.id == session_id) {
      cached = std::move(s);
      break;
    }
  }
  if (!cached) return std::unexpected(BackendError::other(fmt::format("session {} not in the local cache", session_id)));

  chat::ChatSession thread = std::move(*cached);
  // A key that is absent or not a string gives nothing, which leaves the cached field alone; a
  // null therefore does not clear it.
  const auto text_of = [&](std::string_view key) -> std::optional<std::string> {
    if (!patch.is_object()) return std::nullopt;
    auto it = patch.find(key);
    if (it == patch.end() || !it->is_string()) return std::nullopt;
    return it->get<std::string>();
  };
  if (auto v = text_of("title_plaintext")) thread.title = *v;
  if (auto v = text_of("status")) thread.status = *v;
  if (auto v = text_of("recipient_name")) thread.recipient_name = *v;
  // Stamped from the client's clock, whatever updated_at the patch may hold.
  thread.updated_at = session_stamp(client.clock->now());

  json::Json body = json::Json::object();
  body["id"] = thread.id;
  body["title_plaintext"] = thread.title;
  body["created_at"] = thread.created_at;
  body["updated_at"] = thread.updated_at;
  if (thread.recipient_name) body["recipient_name"] = *thread.recipient_name;
  if (thread.recipient_handle) body["recipient_handle"] = *thread.recipient_handle;
  if (thread.channel) body["channel"] = *thread.channel;
  if (thread.status) body["status"] = *thread.status;
  // Keys already in the body win. With {"status":"done","pinned":true}, status was applied to the
  // thread above and pinned is copied here, while an id in the patch cannot redirect the post.
  if (patch.is_object()) {
    for (const auto& [key, value] : patch.items()) {
      if (!body.contains(key)) body[key] = value;
    }
  }
  // Saved ahead of the request, so the local change remains even when the post fails.
  chat::save_session(dir, thread);
  return send_chat_post(client, *url, *token, body);
}

std::expected<void, BackendError> patch_session_status(BackendClient& client, std::string_view session_id,
                                                       std::string_view status) {
  return push_session_update(client, session_id, json::Json{{"status", status}});
}

std::expected<void, BackendError> rename_thread(BackendClient& client, std::string_view session_id,
                                                std::string_view title) {
  json::Json patch = {{"title_plaintext", title}};
  std::optional<std::string> channel;
  for (const auto& s : chat::load_sessions(chat::current_chat_store_dir(*client.store))) {
    if (s.id == session_id) {
      channel = s.channel;
      break;
    }
  }
  // A thread without a channel, or one not found, compares unequal to both names and gets the
  // recipient name too; the unfound one is then refused by push_session_update.
  if (session_id != "assistant" && channel != "project" && channel != "log") patch["recipient_name"] = title;
  return push_session_update(client, session_id, patch);
}

std::expected<void, BackendError> delete_thread(BackendClient& client, std::string_view session_id) {
  // Refused before a URL or token is looked for, so no request is made.
  if (session_id == "assistant") return std::unexpected(BackendError::other("the Assistant thread cannot be deleted"));
  auto url = join_chat_url(client.config.chat_api_base, "chat/sessions/" + chat_path_segment(session_id));
  if (!url) return std::unexpected(std::move(url.error()));
  auto token = chat_api_token(client);
  if (!token) return std::unexpected(std::move(token.error()));
  return send_chat_delete(client, *url, *token);
}

}  // namespace tallowmere::backend
