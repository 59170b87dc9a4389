#include "catchup/mail_thread.h"

#include <fmt/format.h>

#include "backend/call.h"
#include "util/json_record.h"
#include "util/text.h"

namespace tallowmere::catchup {
namespace {

using backend::BackendError;
using json::FieldSchema;
using json::FieldType;
using json::Presence;
using json::RecordSchema;

constexpr FieldSchema k_message_fields[] = {
    {"message_id", FieldType::String, Presence::Defaulted}, {"from", FieldType::String, Presence::Optional},
    {"to", FieldType::String, Presence::Optional},          {"cc", FieldType::String, Presence::Optional},
    {"subject", FieldType::String, Presence::Optional},     {"date", FieldType::String, Presence::Optional},
    {"rfc_message_id", FieldType::String, Presence::Optional}, {"body", FieldType::String, Presence::Defaulted},
};
constexpr RecordSchema k_message{k_message_fields, "MailThreadMessage"};

constexpr FieldSchema k_thread_fields[] = {
    {"thread_id", FieldType::String, Presence::Defaulted},
    {"messages", FieldType::RecordList, Presence::Defaulted, &k_message},
    {"source", FieldType::String, Presence::Defaulted},
    {"account_email", FieldType::String, Presence::Optional},
};
constexpr RecordSchema k_thread{k_thread_fields, "MailThreadResponse"};

// The client's one description of a 2xx reply it could not take as the
// expected record; the UI shows it after "decode: ".
constexpr std::string_view k_undecodable = "error decoding response body";

}  // namespace

std::expected<json::OrderedJson, BackendError> fetch_mail_thread(backend::BackendClient& client,
                                                                 std::string_view provider,
                                                                 std::string_view thread_id,
                                                                 std::optional<std::string_view> account) {
  // Each check answers before anything later is looked at, so the user
  // hears about the argument that is wrong rather than about sign-in.
  if (provider != "gmail" && provider != "outlook") {
    return std::unexpected(BackendError::decode(fmt::format("unknown mail provider: {}", provider)));
  }
  const std::string_view id = trim_white_space(thread_id);
  if (id.empty()) return std::unexpected(BackendError::decode("thread_id is empty"));
  auto url = backend::join_service_url(client.config.contacts_api_base,
                                       fmt::format("/v1/tools/{}_get_thread", provider));
  if (!url) return std::unexpected(std::move(url.error()));
  auto token = backend::call_bearer_token(client, "access_token");
  if (!token) return std::unexpected(std::move(token.error()));

  json::Json body = json::Json::object();
  body["thread_id"] = std::string(id);
  if (account) {
    const std::string_view from = trim_white_space(*account);
    if (!from.empty()) body["account"] = std::string(from);
  }
  // A tool call acts on the user's mailbox through the service: sent once.
  auto reply = backend::send_attempts(client, 1, [&] {
    return backend::json_body(backend::bearer_auth(backend::http_request(backend::Method::Post, *url), *token), body);
  });
  if (!reply) return std::unexpected(std::move(reply.error()));
  auto thread = json::read_record_text(reply->body, k_thread);
  if (!thread) return std::unexpected(BackendError::decode(std::string(k_undecodable)));
  return std::move(*thread);
}

}  // namespace tallowmere::catchup
