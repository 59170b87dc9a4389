/*
 * Moves chat messages between the chat API, the local message store and the message index. Reading
 * goes from URL and token through a retried GET and a strict parse to a merge into the thread's
 * folder, and the thread is then loaded from that folder, so callers get the store's view and not
 * the raw page. Writing indexes the record first and posts it afterwards, so a failed post leaves
 * the index entry in place. The store directory depends on the signed-in account and is looked up
 * anew where it is needed, since it can change while a request is out.
 */
#include "backend/chat.h"

#include <fmt/format.h>

#include <algorithm>
#include <ctime>
#include <future>
#include <system_error>

#include "backend/auth.h"
#include "backend/retry.h"
#include "chat/index.h"
#include "chat/store.h"
#include "util/log.h"
#include "util/url.h"
#include "util/uuid.h"

namespace tallowmere::backend {
namespace {

// The result has three outcomes: an error for a malformed row, an empty optional for a well-formed
// row to leave out, and a message to keep.
std::expected<std::optional<chat::ChatMessage>, std::string> map_wire(const json::Json& value) {
  if (!value.is_object()) return std::unexpected(std::string("expected an object"));
  json::RecordReader r(value);
  chat::ChatMessage m;
  m.id = r.required<std::string>("id");
  m.session_id = r.required<std::string>("session_id");
  m.role = r.required<std::string>("role");
  auto plaintext = r.optional<std::string>("body_plaintext");
  auto ciphertext = r.optional<std::string>("body_ciphertext");
  m.status = r.required<std::string>("status");
  m.created_at = r.required<std::string>("created_at");
  m.attachment_ids = r.or_default<std::vector<std::string>>("attachment_ids", {});
  m.source = r.optional<std::string>("source");
  m.cron_job_name = r.optional<std::string>("cron_job_name");
  m.kind = r.optional<std::string>("kind");
  m.payload_json = r.optional<std::string>("payload_json");
  m.resolves_message_id = r.optional<std::string>("resolves_message_id");
  // Tested before the bodies are looked at, so an encrypted-only row without a `status` fails the
  // page instead of being quietly dropped.
  if (!r.ok()) return std::unexpected(r.error());
  if (plaintext && !plaintext->empty()) {
    m.body = std::move(*plaintext);
    return m;
  }
  // Nothing is decrypted here: an encrypted-only body is left to the
  // clients that can read it, and an empty row that is no card is noise.
  if (ciphertext && !ciphertext->empty()) return std::optional<chat::ChatMessage>();
  // A row with a kind but no text at all is kept as a card. One with ciphertext and no plaintext
  // has already been dropped above, whatever its kind.
  if (!m.kind) return std::optional<chat::ChatMessage>();
  return m;
}

// The thread's folder read on a thread of its own; where no thread can be
// started, read when the result is asked for.
std::future<chat::ThreadFiles> read_thread_files_meanwhile(const std::filesystem::path& dir,
                                                           std::string_view session_id) {
  // The lambda owns copies of both arguments, so the reading thread uses none of the caller's
  // storage. It is handed to std::async as an lvalue, which copies it and leaves it usable for the
  // fallback.
  auto read = [dir, id = std::string(session_id)] { return chat::read_thread_files(dir, id); };
  try {
    return std::async(std::launch::async, read);
  } catch (const std::system_error&) {
    return std::async(std::launch::deferred, read);
  }
}

std::expected<std::vector<chat::ChatMessage>, BackendError> fetch_and_apply(BackendClient& client,
                                                                            std::string_view session_id) {
  auto url = chat_messages_url(client, session_id);
  // A URL that cannot be built ends the call here, before a token refresh can go out or a folder
  // is read.
  if (!url) return std::unexpected(std::move(url.error()));
  auto token = chat_api_token(client);
  if (!token) return std::unexpected(std::move(token.error()));
  // A thread opened again mostly brings what the store holds already: one
  // read of its folder spares rewriting those files and reading them back,
  // and it is made while the page is on its way.
  auto dir = chat::current_chat_store_dir(*client.store);
  // The early returns below still wait for this read when it has its own thread, because the
  // destructor of such a future blocks until the thread is done. A deferred read is then simply
  // never run.
  auto scanned = read_thread_files_meanwhile(dir, session_id);
  auto reply = send_chat_get(client, *url, *token);
  if (!reply) return std::unexpected(std::move(reply.error()));
  auto page = parse_messages_page(*reply);
  if (!page) return std::unexpected(BackendError::decode(std::move(page.error())));
  auto known = scanned.get();
  // `known` must describe the folder the page is written to. With the old account's scan, a
  // message on file there would count as already held and never reach the new folder.
  if (auto now = chat::current_chat_store_dir(*client.store); now != dir) {
    // The account changed while the page was on its way.
    dir = std::move(now);
    known = chat::read_thread_files(dir, session_id);
  }
  // This may move messages out of `page`, so the page is not read again; the thread is put
  // together from the folder and `known` instead.
  apply_messages_page(dir, session_id, std::span<chat::ChatMessage>(page->messages), page->deleted_ids, known);
  auto thread = chat::load_chat_messages(dir, session_id, std::move(known));
  chat::index_chat_messages(thread);
  return thread;
}

}  // namespace

std::string chat_path_segment(std::string_view id) {
  // "." and ".." would be removed from the path as dot segments on the way
  // out; their escaped forms name the same id and stay in place.
  if (id == ".") return "%2E";
  if (id == "..") return "%2E%2E";
  // Only an id that is exactly one or two dots is special. Something like "..a" is no dot segment
  // and takes the ordinary encoding.
  return percent_encode_segment(id);
}

std::expected<MessagesPage, std::string> parse_messages_page(std::string_view body) {
  auto value = json::parse_strict(body);
  if (!value) return std::unexpected(std::move(value.error()));
  if (!value->is_object()) return std::unexpected(std::string("expected an object"));
  json::RecordReader r(*value);
  // The messages are read where they lie: a long thread's page is megabytes,
  // and a copy of it costs as much as reading it. The reader only checks the
  // field (and words the error when it is missing or no array).
  const auto listed = value->find("messages");
  const bool in_place = listed != value->end() && listed->is_array();
  std::vector<json::Json> checked;
  if (!in_place) checked = r.required<std::vector<json::Json>>("messages");
  // Both arms are lvalues of the same vector type, so the reference binds without a copy. It
  // points into `value` or `checked`, and both have to stay alive and unchanged until the loop is
  // done.
  const std::vector<json::Json>& messages =
      in_place ? listed->get_ref<const json::Json::array_t&>() : checked;
  // A missing `deleted_ids` means that nothing was deleted, while an explicit null is refused. The
  // failure is recorded in the reader and comes out at the common check below.
  if (auto it = value->find("deleted_ids"); it != value->end() && it->is_null()) {
    r.fail("invalid type: expected a sequence, found null at `deleted_ids`");
  }
  MessagesPage page;
  page.deleted_ids = r.or_default<std::vector<std::string>>("deleted_ids", {});
  if (!r.ok()) return std::unexpected(r.error());
  for (std::size_t i = 0; i < messages.size(); ++i) {
    auto m = map_wire(messages[i]);
    // The index is the position in the reply, dropped rows included: if messages[0] is left out
    // and the third row is malformed, the error still says messages[2].
    if (!m) return std::unexpected(fmt::format("messages[{}]: {}", i, m.error()));
    if (*m) page.messages.push_back(std::move(**m));
  }
  return page;
}

std::expected<std::string, BackendError> chat_messages_url(const BackendClient& client, std::string_view session_id) {
  return join_chat_url(client.config.chat_api_base,
                       fmt::format("chat/sessions/{}/messages", chat_path_segment(session_id)));
}

std::expected<std::vector<chat::ChatMessage>, BackendError> sync_session_messages(BackendClient& client,
                                                                                   std::string_view session_id) {
  auto fetched = fetch_and_apply(client, session_id);
  if (fetched) return fetched;
  // Every kind of failure leads here, a decode error or a missing sign-in included. If the cache
  // is empty too, the original error is returned, so an unreachable thread is not mistaken for one
  // without messages. The cached thread is indexed here because a failed fetch returns before its
  // own indexing.
  auto cached = chat::load_chat_messages(chat::current_chat_store_dir(*client.store), session_id);
  if (cached.empty()) return fetched;
  chat::index_chat_messages(cached);
  return cached;
}

void apply_messages_page(const std::filesystem::path& account_dir, std::string_view session_id,
                         std::span<const chat::ChatMessage> messages, std::span<const std::string> deleted_ids) {
  for (const auto& m : messages) {
    // Deletion wins when an id is in both lists. The skip matters beyond the saved write: a
    // message is filed under its own session, but the removal below looks only in the folder of
    // `session_id`.
    if (std::find(deleted_ids.begin(), deleted_ids.end(), m.id) != deleted_ids.end()) continue;
    chat::write_chat_message(account_dir, m);
  }
  for (const auto& id : deleted_ids) chat::remove_cached_message(account_dir, session_id, id);
}

void apply_messages_page(const std::filesystem::path& account_dir, std::string_view session_id,
                         std::span<chat::ChatMessage> messages, std::span<const std::string> deleted_ids,
                         chat::ThreadFiles& known) {
  // Folders are compared by their sanitized names, because two different ids that sanitize alike
  // share one folder and so one scan.
  const std::string folder = chat::sanitize_file_component(session_id);
  for (auto& m : messages) {
    if (std::find(deleted_ids.begin(), deleted_ids.end(), m.id) != deleted_ids.end()) continue;
    // A message of another thread goes to that thread's folder, which
    // `known` does not describe.
    if (chat::sanitize_file_component(m.session_id) != folder) {
      chat::write_chat_message(account_dir, m);
      continue;
    }
    std::string name = chat::chat_message_file_name(m.id);
    if (known.holds(name, chat::serialize_chat_message(m))) {
      // These bytes read back as this very message: no need to parse them.
      known.confirmed.insert_or_assign(std::move(name), std::move(m));
      continue;
    }
    chat::write_chat_message(account_dir, m);
    // The scanned bytes are out of date once the file is rewritten. Keeping the entry would let
    // the later load return the old message, or let a repeated id match content that is no longer
    // on disk.
    known.forget(name);
  }
  for (const auto& id : deleted_ids) {
    chat::remove_cached_message(account_dir, session_id, id);
    known.forget(chat::chat_message_file_name(id));
  }
}

std::expected<std::string, BackendError> chat_api_token(BackendClient& client) {
  (void)ensure_fresh_tokens(client);
  // A refresh answered with 400 has cleared the slots, so this read finds nothing and the call
  // ends as NotSignedIn. After other refresh failures the token still stored is tried.
  auto token = read_secret(*client.store, "id_token");
  if (!token) return std::unexpected(BackendError::not_signed_in());
  return *token;
}

std::expected<std::string, BackendError> send_chat_get(BackendClient& client, const std::string& url,
                                                       const std::string& token) {
  auto reply = send_attempts(client, k_retry_attempts,
                             [&] { return bearer_auth(http_request(Method::Get, url), token); });
  if (!reply) return std::unexpected(std::move(reply.error()));
  return std::move(reply->body);
}

std::expected<void, BackendError> send_chat_post(BackendClient& client, const std::string& url, const std::string& token,
                                                 const json::Json& value) {
  // The callers here fix the message id before they post, so a repeated attempt carries the same
  // id and not a second message.
  auto reply = send_attempts(client, k_retry_attempts,
                             [&] { return json_body(bearer_auth(http_request(Method::Post, url), token), value); });
  if (!reply) return std::unexpected(std::move(reply.error()));
  return {};
}

std::expected<void, BackendError> send_chat_delete(BackendClient& client, const std::string& url,
                                                   const std::string& token) {
  auto reply = send_attempts(client, k_retry_attempts,
                             [&] { return bearer_auth(http_request(Method::Delete, url), token); });
  // A repeated delete can meet its own success: if the first attempt removed the record but its
  // answer was lost, the next one gets 404. Failures that are not HTTP statuses are passed on.
  if (!reply && !(reply.error().kind == BackendError::Kind::Http && reply.error().status == 404)) {
    return std::unexpected(std::move(reply.error()));
  }
  return {};
}

std::expected<void, BackendError> post_chat_json(BackendClient& client, const std::string& url,
                                                 const json::Json& value) {
  auto token = chat_api_token(client);
  if (!token) return std::unexpected(std::move(token.error()));
  return send_chat_post(client, url, *token, value);
}

std::expected<void, BackendError> post_chat_message(BackendClient& client, std::string_view session_id,
                                                    const json::Json& value) {
  auto url = chat_messages_url(client, session_id);
  if (!url) return std::unexpected(std::move(url.error()));
  return post_chat_json(client, *url, value);
}

std::expected<void, BackendError> persist_card_row(BackendClient& client, const CardRow& row) {
  // The session id is not part of the body, since the URL names it. The index record below in turn
  // carries neither body nor status.
  json::Json wire = json::Json::object();
  wire["id"] = row.message_id;
  wire["role"] = "assistant";
  wire["body_plaintext"] = row.body;
  wire["status"] = row.status.value_or("sent");
  wire["created_at"] = row.created_at;
  wire["kind"] = row.kind;
  wire["payload_json"] = row.payload_json;
  if (!row.mirror_thread_ids.empty()) wire["mirror_thread_ids"] = row.mirror_thread_ids;

  chat::ChatMessage indexed;
  indexed.id = row.message_id;
  indexed.session_id = row.session_id;
  indexed.role = "assistant";
  indexed.created_at = row.created_at;
  indexed.kind = row.kind;
  indexed.payload_json = row.payload_json;
  chat::index_chat_messages(std::span(&indexed, 1));

  return post_chat_message(client, row.session_id, wire);
}

std::expected<void, BackendError> delete_remote_message(BackendClient& client, std::string_view session_id,
                                                        std::string_view message_id) {
  auto url = join_chat_url(client.config.chat_api_base,
                           fmt::format("chat/sessions/{}/messages/{}", chat_path_segment(session_id),
                                       chat_path_segment(message_id)));
  if (!url) return std::unexpected(std::move(url.error()));
  auto token = chat_api_token(client);
  if (!token) return std::unexpected(std::move(token.error()));
  return send_chat_delete(client, *url, *token);
}

std::expected<void, BackendError> delete_message(BackendClient& client, std::string_view session_id,
                                                 std::string_view message_id) {
  auto remote = delete_remote_message(client, session_id, message_id);
  // The removal does not wait for remote success, so an error result does not mean that the local
  // file is still there. A later page that still lists the message writes it back.
  chat::remove_cached_message(chat::current_chat_store_dir(*client.store), session_id, message_id);
  return remote;
}

std::string rfc3339_millis(std::chrono::system_clock::time_point when) {
  using namespace std::chrono;
  const auto ms = duration_cast<milliseconds>(when.time_since_epoch()).count();
  // Rounds down, also before 1970, so that the fraction stays within 0 to 999. For -1 ms this
  // gives second -1 and fraction 999, printed as 23:59:59.999; plain division would give second 0
  // and fraction -1.
  const std::time_t secs = static_cast<std::time_t>(ms >= 0 ? ms / 1000 : (ms - 999) / 1000);
  const long frac = static_cast<long>(ms - static_cast<long long>(secs) * 1000);
  std::tm tm{};
  gmtime_r(&secs, &tm);
  return fmt::format("{:04}-{:02}-{:02}T{:02}:{:02}:{:02}.{:03}Z", tm.tm_year + 1900, tm.tm_mon + 1, tm.tm_mday,
                     tm.tm_hour, tm.tm_min, tm.tm_sec, frac);
}

std::expected<SentMessage, BackendError> send_user_message(BackendClient& client, std::string_view session_id,
                                                           std::string_view body,
                                                           std::vector<std::string> attachment_ids) {
  SentMessage ids{uuid_v4(), uuid_v4()};
  // Taken once, so that the index record and the posted message carry the same time.
  const std::string created_at = rfc3339_millis(client.clock->now());

  json::Json wire = json::Json::object();
  // Copied here, before the vector is moved into the index record below; swapping the two would
  // post an empty list.
  wire["attachment_ids"] = attachment_ids;
  wire["body_plaintext"] = std::string(body);
  wire["created_at"] = created_at;
  wire["id"] = ids.user_message_id;
  wire["kind"] = "text";
  wire["role"] = "user";
  wire["status"] = "sent";

  chat::ChatMessage record;
  record.id = ids.user_message_id;
  record.session_id = std::string(session_id);
  record.role = "user";
  record.body = std::string(body);
  record.status = "sent";
  record.created_at = created_at;
  record.attachment_ids = std::move(attachment_ids);
  record.kind = "text";
  chat::index_chat_messages(std::span(&record, 1));

  if (auto posted = post_chat_message(client, session_id, wire); !posted) {
    log::warn("chat", "send_user_message: chat-api write-through failed (continuing)",
              {{"error", backend_error_to_string(posted.error())}});
    // Read before the error is moved into the result. The two kinds let through mean that no post
    // was made; any other failure is returned in place of the ids, though the index entry stays.
    const auto kind = posted.error().kind;
    if (kind != BackendError::Kind::NotConfigured && kind != BackendError::Kind::NotSignedIn) {
      return std::unexpected(std::move(posted.error()));
    }
  }
  return ids;
}

}  // namespace tallowmere::backend
