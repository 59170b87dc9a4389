// The password vault lives on the service, behind the chat API. Passwords
// and one-time-password secrets go from a command's arguments into the body
// of the one request that stores them, and nowhere else: no log line, card,
// file or reply ever holds them.
#pragma once

#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include "backend/mod.h"
#include "cards/card.h"
#include "cards/commands.h"
#include "util/json.h"

namespace tallowmere::vault {

using backend::BackendClient;
using backend::BackendError;

// The user's text for a failed vault call.
std::string vault_error_text(const BackendError& error);

// [{site, username, updatedAt}] and [{site, action, source, outcome, at}],
// invalid rows left out.
std::expected<json::OrderedJson, BackendError> list_sites(BackendClient& client);
std::expected<json::OrderedJson, BackendError> list_audit(BackendClient& client);

// POST "chat/vault" once: site, username and password as given, the TOTP
// secret trimmed and only when not blank.
std::expected<void, BackendError> save_vault_login(BackendClient& client, std::string_view site,
                                                   std::string_view username, std::string_view password,
                                                   std::optional<std::string_view> totp_secret);
std::expected<void, BackendError> delete_vault_login(BackendClient& client, std::string_view site);

struct VaultRequestReply {
  std::string status;
  std::optional<std::string> error_message;
};
// Answers a vault request card with a login: checks the card's site and the
// login, saves it, writes the outcome into the card and writes it back.
// Rejects only when the card cannot be found or written back.
std::expected<VaultRequestReply, BackendError> apply_vault_request(BackendClient& client, const cards::CardRef& ref,
                                                                   std::string_view username, std::string_view password,
                                                                   std::optional<std::string_view> totp_secret);

}  // namespace tallowmere::vault
