// The signed-in user's tokens: named slots in the token store of the
// BackendClient, their freshness and renewal, and what the program keeps
// from the ID token.
//
// Slots: "access_token", "id_token", "refresh_token", "expires_at" (whole
// Unix seconds in decimal), "account_id" (the ID token's trimmed `sub`) and
// "connection_host" (the user's assistant host). Signed in means that the
// call's bearer slot is present; slots are absent, never empty, after a
// sign-out. No token value is ever logged.
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include "backend/mod.h"
#include "platform/secret.h"
#include "util/json.h"

namespace tallowmere::backend {

// The slot names of the signed-in user's tokens in the token store.
struct StoredTokens {
  static constexpr std::string_view access_token = "access_token";
  static constexpr std::string_view id_token = "id_token";
  static constexpr std::string_view refresh_token = "refresh_token";
  static constexpr std::string_view expires_at = "expires_at";
  static constexpr std::string_view account_id = "account_id";
  static constexpr std::string_view connection_host = "connection_host";
};

// Renews a token set this close to expiry, so no call runs out mid-way.
inline constexpr std::uint64_t k_refresh_margin_s = 60;

// The slot's value; a store error is logged ("secret read failed") and read
// as absent.
std::optional<std::string> read_secret(platform::SecretBackend& store, std::string_view slot);

// Whether the stored tokens need a refresh at `now` (Unix seconds): expiry
// absent, unreadable or within the margin, or a bearer token absent.
bool tokens_need_refresh(platform::SecretBackend& store, std::uint64_t now);

// Renews the tokens with the refresh-token grant when they are stale. One
// refresh runs at a time: a caller that finds one in flight waits for it
// (parked; in a fiber it holds no thread) and takes its outcome, sending
// nothing. A refresh answered with 400 clears every slot. Every service call
// runs this first and ignores the result.
std::expected<void, BackendError> ensure_fresh_tokens(BackendClient& client);

// ensure_fresh_tokens that waits at most until `deadline` on `clock`: the
// refresh runs as a task of the runtime (or is the one already in flight)
// and goes on after the deadline. Empty when the deadline came first.
std::optional<std::expected<void, BackendError>> ensure_fresh_tokens_until(const std::shared_ptr<BackendClient>& client,
                                                                            Clock& clock, Clock::Instant deadline);

// Writes access, ID and (when given) refresh token and the expiry, each read
// back and checked; then brings account_id in line. Failures are logged.
void store_tokens(BackendClient& client, std::string_view access_token, std::string_view id_token,
                  std::optional<std::string_view> refresh_token, std::uint64_t expires_in);

// Writes one slot, reads it back and logs the outcome (key and length only).
void write_verified_secret(BackendClient& client, std::string_view slot, std::string_view value);

// Deletes every slot and the pending sign-in. Carries whether an account id
// was stored.
std::expected<bool, BackendError> clear_stored_tokens(BackendClient& client);

// Sets account_id to the ID token's trimmed `sub` when it differs.
void sync_account_id(BackendClient& client);

struct IdTokenClaims {
  std::string sub;
  std::optional<std::string> email;
  std::optional<std::string> first_name;
};

// The claims of the stored ID token; absent without a token or when it does
// not decode.
std::optional<IdTokenClaims> id_token_claims(platform::SecretBackend& store);

// The payload of a JWT (not verified): "not a 3-segment jwt",
// "base64: …", "json: …" or "payload is not an object" on failure.
std::expected<json::Json, std::string> decode_jwt_payload(std::string_view token);

// Persists the assistant host (none: deletes it) and updates the client's
// in-memory copy. Store errors are ignored.
void set_connection_host(BackendClient& client, std::optional<std::string> host);

// application/x-www-form-urlencoded pairs, in the given order.
std::string form_encode(std::initializer_list<std::pair<std::string_view, std::string_view>> pairs);

}  // namespace tallowmere::backend
