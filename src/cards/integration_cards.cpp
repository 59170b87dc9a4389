/*
 * Carries out two kinds of card, a write through a connected integration and the saving of a new
 * connection, by posting to the service. Both entry points run the same steps: fix the card's
 * kind, locate the card, send the request, record status and error in the payload, then store the
 * card with mark_card_sent. A refused or failed request is a normal reply with a failed status. An
 * unexpected result means that the card could not be located or stored, and in the second case the
 * request may already have taken effect.
 */
#include "cards/integration_cards.h"

#include <fmt/format.h>

#include "backend/call.h"
#include "util/text.h"

namespace tallowmere::cards {
namespace {

using backend::Method;

constexpr std::string_view k_write_kind = "integration_write";
constexpr std::string_view k_connect_kind = "connect_integration";
constexpr std::size_t k_response_body_chars = 6000;
constexpr std::size_t k_error_excerpt_chars = 160;

CardRef with_kind(const CardRef& ref, std::string_view kind) {
  // The stored kind is ignored: the command decides what the card is.
  return CardRef{ref.message_id, ref.session_id, ref.payload_json, std::string(kind)};
}

// response_status stays 0 when no HTTP response was received, as with a missing field, a missing
// sign-in or a network error. On a failure `error` holds the sentence for the user; on success it
// is empty.
struct WriteOutcome {
  CardStatus status = CardStatus::failed;
  std::uint16_t response_status = 0;
  std::optional<std::string> response_body;
  std::optional<std::string> error;
};

WriteOutcome failed_write(std::string text, std::uint16_t status = 0) {
  return WriteOutcome{CardStatus::failed, status, std::nullopt, std::move(text)};
}

WriteOutcome send_integration_write(BackendClient& client, const Json& payload) {
  const std::string connection = payload_trimmed(payload, "connection");
  // Upper-cased before the comparison, so "patch" is accepted and sent as "PATCH". Methods outside
  // the four listed, such as GET, are refused below.
  const std::string method = to_upper_full(payload_trimmed(payload, "method"));
  const std::string path = payload_trimmed(payload, "path");
  const std::string body_json = payload_trimmed(payload, "bodyJson");
  if (connection.empty() || path.empty() ||
      (method != "POST" && method != "PUT" && method != "PATCH" && method != "DELETE")) {
    // Checked before the URL and the token are fetched, so an incomplete card sends nothing.
    return failed_write("This write card is missing its connection, method, or path.");
  }
  Json request = Json::object();
  request["connection"] = connection;
  request["method"] = method;
  request["path"] = path;
  if (!body_json.empty()) {
    if (auto parsed = json::parse_strict(body_json)) request["body"] = std::move(*parsed);
  }

  auto url = backend::join_service_url(client.config.contacts_api_base, "/v1/integrations/write");
  if (!url) return failed_write("Your assistant isn't deployed yet.");
  auto token = backend::call_bearer_token(client, "id_token");
  if (!token) return failed_write("Sign in to Kelu first.");
  // An approved effect is sent once: a retry could write twice.
  auto sent = client.http->send(effect_request(
      backend::json_body(backend::bearer_auth(backend::http_request(Method::Post, *url), *token), request)));
  if (!sent) return failed_write("Network error talking to the integration.");
  const std::string text = sent->body ? std::move(*sent->body) : std::string();
  if (sent->status >= 200 && sent->status <= 299) {
    WriteOutcome ok{CardStatus::applied, sent->status, std::nullopt, std::nullopt};
    // Cut by characters, not bytes, so a multi-byte character is not split. An empty body leaves
    // response_body unset.
    if (!text.empty()) ok.response_body = std::string(truncate_utf8_chars(text, k_response_body_chars));
    return ok;
  }
  // Has to come before the general error text: here the user can act on the cause, so the reply's
  // body is not shown. The status is still recorded.
  if (sent->status == 402) {
    return failed_write(
        "You're out of credits. Buy a credit pack or upgrade your plan from your account page — then approve this "
        "again.",
        402);
  }
  const std::string sentence =
      fmt::format("The integration returned HTTP {}. {}", sent->status, truncate_utf8_chars(text, k_error_excerpt_chars));
  // With an empty body the sentence ends in "HTTP 500. "; trimming removes that last space.
  return failed_write(std::string(trim_white_space_end(sentence)), sent->status);
}

// Turns a blank value into "absent", so that callers can use value_or for a default or leave the
// key out.
std::optional<std::string> trimmed_nonblank(const Json& payload, std::string_view key) {
  std::string value = payload_trimmed(payload, key);
  if (value.empty()) return std::nullopt;
  return value;
}

// Returns the error sentence, and nothing on success. The payload is const and the secret goes
// into the request alone, so this function does not put it into the card that is stored later.
std::optional<std::string> send_connect(BackendClient& client, const Json& payload, const std::string& secret) {
  const std::string connection_id = payload_trimmed(payload, "connectionId");
  const std::string host = payload_trimmed(payload, "host");
  if (connection_id.empty() || host.empty()) return "This connect card is missing its id or host.";

  Json request = Json::object();
  request["connection_id"] = connection_id;
  request["name"] = trimmed_nonblank(payload, "name").value_or(connection_id);
  request["host"] = host;
  // Any value other than exactly "query", a missing one included, is sent as "header".
  request["auth_kind"] = payload_trimmed(payload, "authKind") == "query" ? "query" : "header";
  request["auth_name"] = trimmed_nonblank(payload, "authName").value_or("Authorization");
  // The default holds the literal text "{secret}". It is not filled in here; the secret travels in
  // its own field.
  request["auth_template"] = trimmed_nonblank(payload, "authTemplate").value_or("Bearer {secret}");
  request["secret"] = secret;
  if (auto capability = trimmed_nonblank(payload, "capability")) request["capability"] = *capability;
  if (auto objective = trimmed_nonblank(payload, "objective")) request["objective"] = *objective;
  if (auto paths = payload.find("allowedPaths"); paths != payload.end() && paths->is_array()) {
    Json allowed = Json::array();
    for (const auto& p : *paths) {
      if (p.is_string() && !p.get_ref<const std::string&>().empty()) allowed.push_back(p);
    }
    // Entries that are empty or not strings were skipped. If none remain the key is left out, so
    // the service does not receive an empty list.
    if (!allowed.empty()) request["allowed_paths"] = std::move(allowed);
  }

  auto url = backend::join_service_url(client.config.contacts_api_base, "/v1/integrations/connect");
  if (!url) return "Your assistant isn't deployed yet.";
  auto token = backend::call_bearer_token(client, "id_token");
  if (!token) return "Sign in to Kelu first.";
  // Sent once, never retried.
  auto reply = backend::send_attempts(client, 1, [&] {
    return effect_request(
        backend::json_body(backend::bearer_auth(backend::http_request(Method::Post, *url), *token), request));
  });
  if (reply) return std::nullopt;
  const BackendError& error = reply.error();
  // The service answered with an error status, so the user is pointed to the key; a transport
  // failure below gets its own text because it says nothing about the key.
  if (error.kind == BackendError::Kind::Http) {
    return fmt::format("Couldn't save (HTTP {}). Check the key and try again.", error.status);
  }
  if (error.kind == BackendError::Kind::Transport) return "Network error. Try again.";
  return backend::backend_error_to_string(error);
}

}  // namespace

std::expected<IntegrationWriteReply, BackendError> apply_integration_write(BackendClient& client,
                                                                           const CardRef& ref) {
  // Fixing the kind first means the card is looked up and stored as a write card, whatever kind
  // the caller's reference carries.
  const CardRef as_write = with_kind(ref, k_write_kind);
  auto card = locate_card(as_write.message_id, as_write.session_id, as_write.payload_json, as_write.kind);
  if (!card) return std::unexpected(std::move(card.error()));
  WriteOutcome outcome = send_integration_write(client, card->payload);
  set_card_status(card->payload, outcome.status);
  // Written on every outcome, so the stored card shows 0 when there was no response.
  card->payload["responseStatus"] = outcome.response_status;
  set_error_message(card->payload, outcome.error);
  // Runs for failed writes too, so the stored card keeps the error. The session id is taken from
  // the located card, not from the caller's reference.
  if (auto sent = mark_card_sent(client, ref.message_id, card->session_id, k_write_kind, card->payload); !sent) {
    return std::unexpected(std::move(sent.error()));
  }
  // The outcome's texts are moved out here, so this must stay after the payload has been filled
  // from them.
  return IntegrationWriteReply{std::string(card_status_text(outcome.status)), outcome.response_status,
                               std::move(outcome.response_body), std::move(outcome.error)};
}

std::expected<ConnectReply, BackendError> connect_integration(BackendClient& client, const CardRef& ref,
                                                              const std::string& secret) {
  const CardRef as_connect = with_kind(ref, k_connect_kind);
  auto card = locate_card(as_connect.message_id, as_connect.session_id, as_connect.payload_json, as_connect.kind);
  if (!card) return std::unexpected(std::move(card.error()));
  std::optional<std::string> error = send_connect(client, card->payload, secret);
  // send_connect reports success by returning no error, so the status follows from that alone.
  const CardStatus status = error ? CardStatus::failed : CardStatus::applied;
  set_card_status(card->payload, status);
  set_error_message(card->payload, error);
  if (auto sent = mark_card_sent(client, ref.message_id, card->session_id, k_connect_kind, card->payload); !sent) {
    return std::unexpected(std::move(sent.error()));
  }
  return ConnectReply{std::string(card_status_text(status)), std::move(error)};
}

}  // namespace tallowmere::cards
