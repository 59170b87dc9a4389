/*
 * Answers whether the stored slots amount to a session, renders the user for the UI, and runs a
 * token refresh that waits only up to a limit. The state is read afresh from the client's store on
 * each call, and the client's clock supplies the time for both the expiry check and the deadline.
 */
#include "backend/session.h"
#include "util/json_optional.h"

#include <cmath>
#include <cstdlib>

#include "util/log.h"

namespace tallowmere::backend {

namespace {

// The expiry as a decimal number (fractions and exponents allowed).
std::optional<double> parse_decimal(const std::string& text) {
  if (text.empty()) return std::nullopt;
  for (char c : text) {
    // Keeps out forms strtod would accept, such as "inf", hexadecimal or leading spaces.
    if (!((c >= '0' && c <= '9') || c == '.' || c == 'e' || c == 'E' || c == '+' || c == '-')) return std::nullopt;
  }
  char* end = nullptr;
  const double value = std::strtod(text.c_str(), &end);
  // Leftover text means a malformed number: "1.2.3" stops at the second dot.
  if (end != text.c_str() + text.size() || std::isnan(value)) return std::nullopt;
  return value;
}

}  // namespace

bool stored_session_state(BackendClient& client) {
  platform::SecretBackend& store = *client.store;
  if (read_secret(store, "id_token")) {
    if (auto expires_at = read_secret(store, "expires_at")) {
      if (auto value = parse_decimal(*expires_at)) {
        // An expiry equal to the current second counts as expired; the refresh token then decides.
        if (*value > static_cast<double>(client.clock->unix_seconds())) return true;
      }
    }
  }
  return read_secret(store, "refresh_token").has_value();
}

json::OrderedJson user_json(const std::optional<IdTokenClaims>& user) {
  if (!user) return nullptr;
  json::OrderedJson out = json::OrderedJson::object();
  out["sub"] = user->sub;
  out["email"] = json::or_null(user->email);
  out["firstName"] = json::or_null(user->first_name);
  return out;
}

void refresh_session(const std::shared_ptr<BackendClient>& client, std::chrono::milliseconds limit) {
  const auto deadline = client->clock->instant() + limit;
  if (!ensure_fresh_tokens_until(client, *client->clock, deadline)) {
    log::warn("auth", "refresh_session: silent refresh timed out — resolving the session from stored tokens",
              {{"secs", std::chrono::duration_cast<std::chrono::seconds>(limit).count()}});
  }
}

}  // namespace tallowmere::backend
