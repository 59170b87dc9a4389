// Short-lived provider access tokens for the user's connected Google
// account, asked of the integrations API and kept in a cache until shortly
// before they expire. The desktop never holds the provider's
// own refresh credentials.
#pragma once

#include <cstdint>
#include <expected>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "backend/mod.h"

namespace tallowmere::backend {

// The providers the integrations API connects; the value is the position,
// the name the lower-case text.
enum class IntegrationProvider : std::uint8_t { slack = 0, google = 1, microsoft = 2, linear = 3 };
std::string_view provider_name(IntegrationProvider provider);
// Exact, case-sensitive, untrimmed.
std::optional<IntegrationProvider> parse_integration_provider(std::string_view text);

// One cached token.
struct ProviderToken {
  std::string access_token;
  std::string tenant_id;
  std::string account_key;
  std::string email;
  std::string account_type = "work_school";
  std::int64_t expires_at = 0;  // Unix seconds
};

// The account key trimmed, or "__primary__" for none or a blank one.
std::string provider_cache_key(std::optional<std::string_view> account);

// The tokens of one provider. Thread-safe: the token map's mutex is held
// only for a lookup, an insertion or a clear, never across a request.
class ProviderTokenCache {
 public:
  explicit ProviderTokenCache(IntegrationProvider provider) : provider_(provider) {}
  IntegrationProvider provider() const { return provider_; }

  // The entry while `now` is before its expiry.
  std::optional<ProviderToken> lookup(std::string_view key, std::int64_t now) const;
  void insert(const std::string& key, ProviderToken token);
  // The account's entry (trimmed), or every entry without an account or
  // with a blank one.
  void clear(std::optional<std::string_view> account);
  std::size_t size() const;

  // One fetch per key at a time: a caller that misses while another one
  // fetches waits for it, then finds the token in the map.
  class FetchTurn;
  FetchTurn take_fetch_turn(const std::string& key);

 private:
  struct Gate;
  IntegrationProvider provider_;
  mutable std::mutex tokens_mutex_;
  std::map<std::string, ProviderToken, std::less<>> tokens_;
  std::mutex gates_mutex_;
  std::map<std::string, std::shared_ptr<Gate>, std::less<>> gates_;  // never removed
};

class ProviderTokenCache::FetchTurn {
 public:
  explicit FetchTurn(std::shared_ptr<Gate> gate);
  ~FetchTurn();
  FetchTurn(const FetchTurn&) = delete;
  FetchTurn& operator=(const FetchTurn&) = delete;

 private:
  std::shared_ptr<Gate> gate_;
};

// The client's cache of the provider (google or microsoft); none for slack
// and linear, which have no tokens to cache.
ProviderTokenCache* provider_token_cache(BackendClient& client, IntegrationProvider provider);

// The Google access token of the account (none or blank: the primary
// account). Sent once, without a token refresh; failures: NotConfigured,
// NotSignedIn, Http {404, "unknown_account" | "provider not connected"},
// Http {429, "rate limited"}, Http {status}, Decode "token response",
// Transport. A failure changes no cache entry.
std::expected<std::string, BackendError> provider_token(BackendClient& client,
                                                        std::optional<std::string_view> account = std::nullopt);

// After Google refused a token: drops the account's cached Google token, or
// every one without an account.
void clear_provider_token_cache(BackendClient& client, std::optional<std::string_view> account = std::nullopt);
// Empties the provider's whole cache (google, microsoft); nothing for the
// others.
void clear_provider_tokens(BackendClient& client, IntegrationProvider provider);

// The signature of the account's Gmail send-as address: the primary one's,
// else the default one's, else the first non-blank one, trimmed; nothing on
// any failure. A 401 or 403 from Gmail drops the cached token.
std::optional<std::string> gmail_signature(BackendClient& client, std::optional<std::string_view> account);

}  // namespace tallowmere::backend
