#include "backend/provider_token.h"

#include <cstdint>
#include <map>
#include <memory>
#include <mutex>

#include "backend/auth.h"
#include "util/text.h"

namespace tallowmere::backend {
namespace {

struct CachedToken {
  std::string access_token;
  std::int64_t expires_at = 0;  // Unix seconds
};

// The Google cache. One fetch per key at a time: callers that miss together
// wait for the first one's answer instead of asking again.
struct TokenCache {
  std::mutex tokens_mutex;
  std::map<std::string, CachedToken, std::less<>> tokens;
  std::mutex fetch_locks_mutex;
  std::map<std::string, std::shared_ptr<std::mutex>, std::less<>> fetch_locks;
};

TokenCache& google_cache() {
  static TokenCache* cache = new TokenCache();  // lives for the whole process
  return *cache;
}

std::string cache_key(std::optional<std::string_view> account) {
  if (account) {
    std::string_view trimmed = trim_white_space(*account);
    if (!trimmed.empty()) return std::string(trimmed);
  }
  return "__primary__";
}

std::optional<std::string> lookup(TokenCache& cache, std::string_view key, std::int64_t now) {
  std::lock_guard lock(cache.tokens_mutex);
  auto found = cache.tokens.find(key);
  if (found == cache.tokens.end() || now >= found->second.expires_at) return std::nullopt;
  return found->second.access_token;
}

}  // namespace

std::expected<std::string, BackendError> provider_token(BackendClient& client, std::optional<std::string_view> account) {
  TokenCache& cache = google_cache();
  const std::string key = cache_key(account);
  if (auto hit = lookup(cache, key, client.clock->unix_seconds())) return *hit;

  std::shared_ptr<std::mutex> fetch_lock;
  {
    std::lock_guard lock(cache.fetch_locks_mutex);
    auto& slot = cache.fetch_locks[key];
    if (!slot) slot = std::make_shared<std::mutex>();
    fetch_lock = slot;
  }
  std::lock_guard fetching(*fetch_lock);
  if (auto hit = lookup(cache, key, client.clock->unix_seconds())) return *hit;

  std::string_view base = trim_white_space(client.config.integrations_api_base);
  if (base.empty() || base.find("REPLACE_") != std::string_view::npos) {
    return std::unexpected(BackendError::not_configured());
  }
  while (!base.empty() && base.back() == '/') base.remove_suffix(1);
  auto token = read_secret(*client.store, "access_token");
  if (!token) return std::unexpected(BackendError::not_signed_in());

  json::Json body = json::Json::object();
  if (key != "__primary__") body["account"] = key;
  const std::string url = std::string(base) + "/integrations/google/token";
  auto sent = client.http->send(json_body(bearer_auth(http_request(Method::Post, url), *token), body));
  if (!sent) return std::unexpected(BackendError::from_transport(std::move(sent.error())));
  if (sent->status == 404) {
    const std::string text = sent->body ? *sent->body : std::string();
    return std::unexpected(BackendError::http(
        404, text.find("unknown_account") != std::string::npos ? "unknown_account" : "provider not connected"));
  }
  if (sent->status == 429) return std::unexpected(BackendError::http(429, "rate limited"));
  if (sent->status < 200 || sent->status > 299) return std::unexpected(BackendError::http(sent->status, std::nullopt));
  if (!sent->body) return std::unexpected(BackendError::from_transport(std::move(sent->body.error())));

  auto parsed = json::parse_strict(*sent->body);
  if (!parsed) return std::unexpected(BackendError::decode("token response"));
  json::RecordReader reader(*parsed);
  CachedToken entry;
  entry.access_token = reader.required<std::string>("access_token");
  const auto expires_in = reader.required<std::int64_t>("expires_in");
  (void)reader.optional<std::string>("tenant_id");
  (void)reader.optional<std::string>("account_key");
  (void)reader.optional<std::string>("email");
  (void)reader.optional<std::string>("account_type");
  if (!reader.ok()) return std::unexpected(BackendError::decode("token response"));
  // Kept a minute short of the service's lifetime, and never past 50 minutes.
  std::int64_t lifetime = 3000;
  if (expires_in > 60) lifetime = std::min<std::int64_t>(expires_in - 60, 3000);
  entry.expires_at = client.clock->unix_seconds() + lifetime;
  {
    std::lock_guard lock(cache.tokens_mutex);
    cache.tokens[key] = entry;
  }
  return entry.access_token;
}

void clear_provider_token_cache(std::optional<std::string_view> account) {
  TokenCache& cache = google_cache();
  std::lock_guard lock(cache.tokens_mutex);
  if (account && !trim_white_space(*account).empty()) {
    if (auto found = cache.tokens.find(trim_white_space(*account)); found != cache.tokens.end()) {
      cache.tokens.erase(found);
    }
    return;
  }
  cache.tokens.clear();
}

}  // namespace tallowmere::backend
