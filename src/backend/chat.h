// The chat API calls of the chat: message pages, the write-through of a
// user message. Each is one call recipe of its own (see backend/mod.h).
#pragma once

#include <expected>
#include <filesystem>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "backend/mod.h"
#include "chat/records.h"
#include "chat/store.h"

namespace tallowmere::backend {

// A message page of the chat API, mapped onto ChatMessage: messages whose
// body is only encrypted, and empty rows that are no card, are dropped.
struct MessagesPage {
  std::vector<chat::ChatMessage> messages;
  std::vector<std::string> deleted_ids;
};
// Reads a page strictly; one malformed message fails the whole page.
std::expected<MessagesPage, std::string> parse_messages_page(std::string_view body);

// An id as one path segment of a chat API URL: percent-encoded, with the
// dot segments "." and ".." escaped so that they are kept as ids.
std::string chat_path_segment(std::string_view id);

// "chat/sessions/{id}/messages" joined to the chat API base, the id
// percent-encoded as one path segment.
std::expected<std::string, BackendError> chat_messages_url(const BackendClient& client, std::string_view session_id);

// Fetches the thread's page, writes it into the local store, indexes the
// thread and returns it as the store now holds it (oldest first). When the
// call fails, the cached thread stands in for it unless it is empty.
std::expected<std::vector<chat::ChatMessage>, BackendError> sync_session_messages(BackendClient& client,
                                                                                   std::string_view session_id);

// Writes the page's messages (except the deleted ids) and removes the
// deleted ids' files from the requested thread's folder.
void apply_messages_page(const std::filesystem::path& account_dir, std::string_view session_id,
                         std::span<const chat::ChatMessage> messages, std::span<const std::string> deleted_ids);
// The same for a thread whose folder was read into `known` first: a message
// whose file already holds exactly its bytes is not written again (the
// store ends the same, without a write and its flush per message) but moved
// into `known.confirmed`, and every file of the thread the page changes or
// removes leaves `known`.
void apply_messages_page(const std::filesystem::path& account_dir, std::string_view session_id,
                         std::span<chat::ChatMessage> messages, std::span<const std::string> deleted_ids,
                         chat::ThreadFiles& known);

// The ID token every chat API call carries: a freshness check first (its
// failure is ignored), then the stored token; NotSignedIn when none is.
std::expected<std::string, BackendError> chat_api_token(BackendClient& client);
// GET of a chat API URL with that token and the common retry: the 2xx
// reply's body.
std::expected<std::string, BackendError> send_chat_get(BackendClient& client, const std::string& url,
                                                       const std::string& token);
// POST of a JSON value to a chat API URL with that token and the common
// retry; any 2xx is success.
std::expected<void, BackendError> send_chat_post(BackendClient& client, const std::string& url, const std::string& token,
                                                 const json::Json& value);
// DELETE of a chat API URL with that token and the common retry. A 404
// counts as done: the record is gone either way.
std::expected<void, BackendError> send_chat_delete(BackendClient& client, const std::string& url,
                                                   const std::string& token);

// send_chat_post with the token read first.
std::expected<void, BackendError> post_chat_json(BackendClient& client, const std::string& url,
                                                 const json::Json& value);
// post_chat_json to the thread's messages URL.
std::expected<void, BackendError> post_chat_message(BackendClient& client, std::string_view session_id,
                                                    const json::Json& value);

// What send_user_message hands back.
struct SentMessage {
  std::string user_message_id;
  std::string assistant_message_id;
};
// Mints the user message's id and the id reserved for the reply, records the
// user message in the message index and writes it through to the chat API.
// A failed write-through is logged. When the chat API was asked and did not
// keep the message (an error status after the retries, or no answer), the
// failure is the result: the message would otherwise vanish at the next sync
// while the user believes it sent. With no chat API configured or no one
// signed in nothing is asked, and the ids stand.
std::expected<SentMessage, BackendError> send_user_message(BackendClient& client, std::string_view session_id,
                                                           std::string_view body,
                                                           std::vector<std::string> attachment_ids);

// An assistant card row as the UI stores it.
struct CardRow {
  std::string session_id;
  std::string message_id;
  std::string kind;
  std::string payload_json;
  std::string body;
  std::string created_at;
  std::optional<std::string> status;  // "sent" when none
  std::vector<std::string> mirror_thread_ids;
};
// Records the row in the message index, then writes it through to the chat
// API. The index entry stays whatever the write-through does.
std::expected<void, BackendError> persist_card_row(BackendClient& client, const CardRow& row);

// DELETE "chat/sessions/{session}/messages/{message}"; 404 counts as done.
std::expected<void, BackendError> delete_remote_message(BackendClient& client, std::string_view session_id,
                                                        std::string_view message_id);
// The remote delete, then the local file whatever the remote outcome.
std::expected<void, BackendError> delete_message(BackendClient& client, std::string_view session_id,
                                                 std::string_view message_id);

// RFC 3339 UTC with exactly three fraction digits: "2026-12-15T10:12:34.567Z".
std::string rfc3339_millis(std::chrono::system_clock::time_point when);

}  // namespace tallowmere::backend
