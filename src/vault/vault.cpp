/*
 * Reads, stores and deletes logins through the chat API, and carries out the storing that a card
 * proposes. Both listings go through list_rows, which fetches the body with get_chat_json, checks
 * each row with read_row and renames the fields for the caller. Both writes go through post_once,
 * which sends a single request. apply_vault_request has a fixed order: find the card, check the
 * input, save the login, then record the outcome in the card. A failed check or save there becomes
 * text in the card and the reply, not a returned error.
 */
#include "vault/vault.h"

#include <fmt/format.h>

#include "backend/auth.h"
#include "backend/call.h"
#include "backend/retry.h"
#include "util/text.h"

namespace tallowmere::vault {
namespace {

using backend::Method;
using json::Json;
using json::OrderedJson;

// The card lookup and the write-back both pass this kind, so they have to agree on it.
constexpr std::string_view k_card_kind = "vault_request_proposal";

// A retried GET on the chat API with the ID token; the body of a 2xx.
std::expected<std::string, BackendError> get_chat_json(BackendClient& client, std::string_view path) {
  auto url = backend::join_chat_url(client.config.chat_api_base, path);
  if (!url) return std::unexpected(std::move(url.error()));
  auto reply = backend::get_with_bearer(client, *url, "id_token");
  if (!reply) return std::unexpected(std::move(reply.error()));
  return std::move(reply->body);
}

// A row is an object with these keys, or an array of them in this order.
std::optional<std::vector<std::optional<std::string>>> read_row(const Json& row, std::size_t required,
                                                                 std::size_t total) {
  // Both tables follow the order of the array form, because index i picks the key of an object and
  // the position in an array alike. The total alone chooses the table: 3 means sites, anything
  // else the audit keys, so a total above 5 would read past the end.
  static constexpr std::string_view k_site_keys[] = {"site", "username", "updated_at"};
  static constexpr std::string_view k_audit_keys[] = {"site", "action", "source", "outcome", "at"};
  const std::string_view* keys = total == 3 ? k_site_keys : k_audit_keys;
  std::vector<std::optional<std::string>> out(total);
  for (std::size_t i = 0; i < total; ++i) {
    const Json* value = nullptr;
    if (row.is_object()) {
      auto it = row.find(keys[i]);
      if (it != row.end()) value = &*it;
    } else if (row.is_array()) {
      // A short array may lack only optional fields. For sites (2 required, 3 in total) an array
      // of two strings passes and leaves updated_at empty, while one of 1 or 4 elements is
      // refused.
      if (row.size() < required || row.size() > total) return std::nullopt;
      if (i < row.size()) value = &row[i];
    } else {
      return std::nullopt;
    }
    const bool optional = i >= required;
    // Missing and null mean the same for an optional field: its slot stays empty. A required field
    // that is missing refuses the row here, and one that is null fails the string check below.
    if (value == nullptr || (optional && value->is_null())) {
      if (!optional) return std::nullopt;
      continue;
    }
    if (!value->is_string()) return std::nullopt;
    out[i] = value->get<std::string>();
  }
  return out;
}

// The reply keys are matched to the fields by position, which is how updated_at becomes updatedAt.
// There must not be more of them than the total, since each one indexes the vector read_row
// returns.
std::expected<OrderedJson, BackendError> list_rows(BackendClient& client, std::string_view path, std::string_view key,
                                                   std::size_t required, std::size_t total,
                                                   std::initializer_list<std::string_view> reply_keys) {
  auto body = get_chat_json(client, path);
  if (!body) return std::unexpected(std::move(body.error()));
  auto parsed = backend::decode_json(*body);
  if (!parsed) return std::unexpected(std::move(parsed.error()));
  auto rows = parsed->is_object() ? parsed->find(key) : parsed->end();
  // The iterator is dereferenced only after the object and end checks, so a body that is no
  // object, lacks the key or holds something else under it ends as a decode error.
  if (!parsed->is_object() || rows == parsed->end() || !rows->is_array()) {
    return std::unexpected(BackendError::decode(fmt::format("missing {} array", key)));
  }
  OrderedJson out = OrderedJson::array();
  for (const auto& row : *rows) {
    auto fields = read_row(row, required, total);
    // One bad row costs only itself; the rest of the list is still returned.
    if (!fields) continue;
    OrderedJson item = OrderedJson::object();
    std::size_t i = 0;
    for (auto name : reply_keys) {
      const auto& field = (*fields)[i++];
      // An empty optional field is written as an explicit null, so every item carries the same
      // keys.
      item[std::string(name)] = field ? OrderedJson(*field) : OrderedJson(nullptr);
    }
    out.push_back(std::move(item));
  }
  return out;
}

std::expected<void, BackendError> post_once(BackendClient& client, std::string_view path, const Json& body) {
  auto url = backend::join_chat_url(client.config.chat_api_base, path);
  if (!url) return std::unexpected(std::move(url.error()));
  auto token = backend::call_bearer_token(client, "id_token");
  if (!token) return std::unexpected(std::move(token.error()));
  // Sent once on a connection of its own: the login must not be stored twice
  // by a replay. The body is never logged by the client.
  backend::HttpRequest request =
      backend::json_body(backend::bearer_auth(backend::http_request(Method::Post, *url), *token), body);
  request.fresh_connection = true;
  auto sent = client.http->send(request);
  if (!sent) return std::unexpected(BackendError::from_transport(std::move(sent.error())));
  // Only the status goes into the error; the body of the reply is not passed on. On success the
  // body is not read either.
  if (sent->status < 200 || sent->status > 299) return std::unexpected(BackendError::http(sent->status, std::nullopt));
  return {};
}

// Accepts 3 to 253 characters of lower-case ASCII letters, digits, hyphens and dots, with no two
// dots in a row: "a.b" passes, "ab" and "a..b" do not. Upper case fails, so the caller lowers the
// text first.
bool is_site(std::string_view site) {
  if (utf8_length(site) < 3 || site.size() > 253 || site.find("..") != std::string_view::npos) return false;
  for (char c : site) {
    if (!((c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == '.')) return false;
  }
  return true;
}

}  // namespace

// Kinds without a case of their own, such as a decode error, get the general backend text. An HTTP
// failure shows just its number: status 409 gives "Vault request failed (409)."
std::string vault_error_text(const BackendError& error) {
  switch (error.kind) {
    case BackendError::Kind::NotSignedIn: return "Sign in to Kelu first.";
    case BackendError::Kind::NotConfigured: return "Your assistant isn't deployed yet.";
    case BackendError::Kind::Http: return fmt::format("Vault request failed ({}).", error.status);
    case BackendError::Kind::Transport: return "Network error. Try again.";
    default: return backend::backend_error_to_string(error);
  }
}

std::expected<OrderedJson, BackendError> list_sites(BackendClient& client) {
  return list_rows(client, "chat/vault", "sites", 2, 3, {"site", "username", "updatedAt"});
}

std::expected<OrderedJson, BackendError> list_audit(BackendClient& client) {
  return list_rows(client, "chat/vault/audit", "entries", 5, 5, {"site", "action", "source", "outcome", "at"});
}

std::expected<void, BackendError> save_vault_login(BackendClient& client, std::string_view site,
                                                   std::string_view username, std::string_view password,
                                                   std::optional<std::string_view> totp_secret) {
  Json body = Json::object();
  body["site"] = site;
  body["username"] = username;
  body["password"] = password;
  if (totp_secret) {
    // A secret of blanks counts as none, and the key is then left out of the body rather than sent
    // empty.
    std::string_view trimmed = trim_white_space(*totp_secret);
    if (!trimmed.empty()) body["totp_secret"] = trimmed;
  }
  return post_once(client, "chat/vault", body);
}

std::expected<void, BackendError> delete_vault_login(BackendClient& client, std::string_view site) {
  Json body = Json::object();
  body["site"] = site;
  return post_once(client, "chat/vault/delete", body);
}

std::expected<VaultRequestReply, BackendError> apply_vault_request(BackendClient& client, const cards::CardRef& ref,
                                                                   std::string_view username, std::string_view password,
                                                                   std::optional<std::string_view> totp_secret) {
  auto card = cards::locate_card(ref.message_id, ref.session_id, ref.payload_json, std::string(k_card_kind));
  if (!card) return std::unexpected(std::move(card.error()));
  // An owned string, so the changes made to the payload further down do not touch it.
  const std::string site = to_lower_full(trim_white_space(cards::payload_str(card->payload, "site")));
  const std::string_view user = trim_white_space(username);
  std::optional<std::string> failure;
  // The branches run in order, so the request is sent only when the site and the login have both
  // passed. The password is tested for emptiness but not trimmed, as blanks may belong to it.
  if (!is_site(site)) {
    failure = "This login card is malformed.";
  } else if (user.empty() || password.empty()) {
    failure = "Enter a username and password first.";
  } else if (auto saved = save_vault_login(client, site, user, password, totp_secret); !saved) {
    failure = vault_error_text(saved.error());
  }
  const cards::CardStatus status = failure ? cards::CardStatus::failed : cards::CardStatus::applied;
  cards::set_card_status(card->payload, status);
  cards::set_error_message(card->payload, failure);
  // The write-back happens after a failed save too, so the card shows the failure. An error
  // returned from here can follow a login that was already stored.
  if (auto written = cards::mark_card_sent(client, ref.message_id, card->session_id, k_card_kind, card->payload);
      !written) {
    return std::unexpected(std::move(written.error()));
  }
  return VaultRequestReply{std::string(cards::card_status_text(status)), std::move(failure)};
}

}  // namespace tallowmere::vault
