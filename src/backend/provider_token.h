// Short-lived Google access tokens for the user's connected Google account,
// asked of the integrations API and kept in a process-wide cache until
// shortly before they expire.
#pragma once

#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include "backend/mod.h"

namespace tallowmere::backend {

// The access token of the account (none or blank: the primary account).
// Sent once, without a token refresh; failures: NotConfigured, NotSignedIn,
// Http {404, "unknown_account" | "provider not connected"}, Http {429,
// "rate limited"}, Http {status}, Decode "token response", Transport.
std::expected<std::string, BackendError> provider_token(BackendClient& client,
                                                        std::optional<std::string_view> account = std::nullopt);
// Drops the account's cached token, or every cached one without an account.
void clear_provider_token_cache(std::optional<std::string_view> account = std::nullopt);

}  // namespace tallowmere::backend
