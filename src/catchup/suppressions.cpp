/*
 * Lists, creates and deletes suppressions through one shared sender. An operation cleans its
 * input, hands method, path and optional body to send, and, where a record is expected, reads the
 * reply through a schema that fixes the keys the UI gets. Nothing is cached between calls, and
 * errors from the URL, the token, the transport or the decoding come back to the caller in the
 * same error type.
 */
#include "catchup/suppressions.h"

#include <fmt/format.h>

#include "backend/call.h"
#include "backend/chat.h"
#include "backend/retry.h"
#include "util/json_record.h"
#include "util/text.h"

namespace tallowmere::catchup {
namespace {

using backend::HttpRequest;
using backend::Method;
using json::FieldSchema;
using json::FieldType;
using json::Presence;
using json::RecordSchema;

// GET and POST use this path as it stands; DELETE appends the id as one more segment.
constexpr std::string_view k_path = "chat/catchup/suppressions";

// The service may answer in snake_case; the UI always gets camelCase.
constexpr FieldSchema k_suppression_fields[] = {
    {"id", FieldType::String, Presence::Required},
    {"senderEmail", FieldType::String, Presence::Required, nullptr, "sender_email"},
    {"domain", FieldType::String, Presence::Optional},
    {"label", FieldType::String, Presence::Required},
    {"ruleText", FieldType::String, Presence::Optional, nullptr, "rule_text"},
    {"createdAt", FieldType::String, Presence::Required, nullptr, "created_at"},
};
constexpr RecordSchema k_suppression{k_suppression_fields, "CatchupSuppression"};

constexpr FieldSchema k_list_fields[] = {
    {"suppressions", FieldType::RecordList, Presence::Defaulted, &k_suppression},
};
constexpr RecordSchema k_list{k_list_fields, "ListWire"};

constexpr FieldSchema k_create_fields[] = {
    {"suppression", FieldType::Record, Presence::Required, &k_suppression},
    {"deduped", FieldType::Bool, Presence::Defaulted},
};
constexpr RecordSchema k_create{k_create_fields, "CreateWire"};

std::string trimmed(std::string_view text) { return std::string(trim_white_space(text)); }

// Steps shared by the three calls: the URL, then the ID token, then the
// attempts with the common retry.
std::expected<backend::SuccessReply, BackendError> send(BackendClient& client, Method method, std::string_view path,
                                                        const json::Json* body) {
  // A bad base URL is reported before a token is asked for.
  auto url = backend::join_chat_url(client.config.chat_api_base, path);
  if (!url) return std::unexpected(std::move(url.error()));
  auto token = backend::call_bearer_token(client, "id_token");
  if (!token) return std::unexpected(std::move(token.error()));
  // The request is built inside the callback because an attempt uses it up, body included. URL and
  // token are captured by reference and shared by the attempts, so a retry goes out with the same
  // token.
  return backend::send_attempts(client, backend::k_retry_attempts, [&] {
    auto request = backend::bearer_auth(backend::http_request(method, *url), *token);
    return body ? backend::json_body(std::move(request), *body) : request;
  });
}

std::expected<json::OrderedJson, BackendError> read_reply(const backend::SuccessReply& reply,
                                                          const RecordSchema& schema) {
  return backend::decoded(json::read_record_text(reply.body, schema));
}

}  // namespace

std::expected<json::OrderedJson, BackendError> list_suppressions(BackendClient& client) {
  auto reply = send(client, Method::Get, k_path, nullptr);
  if (!reply) return std::unexpected(std::move(reply.error()));
  auto wire = read_reply(*reply, k_list);
  if (!wire) return std::unexpected(std::move(wire.error()));
  // The wrapper object is dropped and the bare array returned. The lookup relies on the key name
  // in k_list_fields, so the two must change together.
  return std::move((*wire)["suppressions"]);
}

std::expected<json::OrderedJson, BackendError> create_suppression(BackendClient& client, const NewSuppression& rule) {
  const std::string email = trimmed(rule.sender_email);
  // Checked after trimming, so an address of spaces fails here without a request.
  if (email.empty()) return std::unexpected(BackendError::decode("missing_sender_email"));
  json::Json body = json::Json::object();
  // Request keys are snake_case, unlike the camelCase names the reply is read into.
  body["sender_email"] = email;
  // Absent and blank values are both left out of the body instead of being sent as null or "". A
  // subject of " Lunch " goes out as "Lunch"; one of three spaces is not sent.
  auto put_optional = [&](const char* key, const std::optional<std::string>& value) {
    if (!value) return;
    std::string text = trimmed(*value);
    if (!text.empty()) body[key] = std::move(text);
  };
  put_optional("sender_name", rule.sender_name);
  put_optional("snippet", rule.snippet);
  put_optional("subject", rule.subject);
  auto reply = send(client, Method::Post, k_path, &body);
  if (!reply) return std::unexpected(std::move(reply.error()));
  return read_reply(*reply, k_create);
}

std::expected<void, BackendError> delete_suppression(BackendClient& client, std::string_view id) {
  const std::string key = trimmed(id);
  // With an empty key the path below would end in a bare slash and name no single suppression.
  if (key.empty()) return std::unexpected(BackendError::decode("missing_suppression_id"));
  auto reply = send(client, Method::Delete, fmt::format("{}/{}", k_path, backend::chat_path_segment(key)), nullptr);
  // Already gone on the service is what the user asked for.
  if (!reply && reply.error().kind == BackendError::Kind::Http && reply.error().status == 404) return {};
  // This general check must follow the 404 case; placed first, it would turn an already deleted
  // suppression into an error.
  if (!reply) return std::unexpected(std::move(reply.error()));
  return {};
}

}  // namespace tallowmere::catchup
