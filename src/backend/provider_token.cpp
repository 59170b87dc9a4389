/*
 * Hands out Google access tokens from a cache in the client, asks the integrations API for one on
 * a miss, and uses such a token to read a Gmail signature. provider_token looks in the cache,
 * takes the key's fetch turn, looks again and only then fetches and inserts, holding the turn
 * until it returns. The map mutexes are held briefly, while a turn lasts across the request and
 * makes its waiters park. When Gmail refuses a token, the cached entry is dropped so that a later
 * call fetches a new one.
 */
#include "backend/provider_token.h"

#include <algorithm>
#include <deque>

#include "backend/auth.h"
#include "backend/google.h"
#include "util/fiber.h"
#include "util/text.h"

namespace tallowmere::backend {

struct BackendClient::ProviderTokenCaches {
  ProviderTokenCache google{IntegrationProvider::google};
  ProviderTokenCache microsoft{IntegrationProvider::microsoft};
};

// The BackendClient constructor sees only a declaration of this type, so the object has to be made
// here. The shared_ptr remembers how to destroy it, which lets the client be destroyed where the
// type is incomplete.
std::shared_ptr<BackendClient::ProviderTokenCaches> make_provider_token_caches() {
  return std::make_shared<BackendClient::ProviderTokenCaches>();
}

// A lock with one holder that waiters queue on. A waiter parks (in a fiber
// it gives its thread back), so the holder's own fiber, parked on the token
// request, can resume on that thread.
struct ProviderTokenCache::Gate {
  std::mutex mutex;  // held only to look at the fields, never across a wait
  // True from the end of a FetchTurn's constructor until its destructor.
  bool held = false;
  std::deque<std::shared_ptr<fiber::Parker>> waiters;
};

namespace {

// Stands for "no account named" in the map and the gates; fetch_provider_token recognizes it and
// leaves the account out of the request.
constexpr std::string_view k_primary_key = "__primary__";

BackendClient::ProviderTokenCaches& caches_of(BackendClient& client) { return *client.provider_caches; }

}  // namespace

std::string_view provider_name(IntegrationProvider provider) {
  switch (provider) {
    case IntegrationProvider::slack: return "slack";
    case IntegrationProvider::google: return "google";
    case IntegrationProvider::microsoft: return "microsoft";
    case IntegrationProvider::linear: return "linear";
  }
  // Reached only for a value outside the enum.
  return "slack";
}

std::optional<IntegrationProvider> parse_integration_provider(std::string_view text) {
  // A provider added to the enum must be added to this list too, or its name will not parse.
  for (auto p : {IntegrationProvider::slack, IntegrationProvider::google, IntegrationProvider::microsoft,
                 IntegrationProvider::linear}) {
    if (provider_name(p) == text) return p;
  }
  return std::nullopt;
}

// The same key picks the cache entry, the gate and the account sent to the service, so " ada " and
// "ada" share one token and one fetch.
std::string provider_cache_key(std::optional<std::string_view> account) {
  if (account) {
    std::string_view trimmed = trim_white_space(*account);
    if (!trimmed.empty()) return std::string(trimmed);
  }
  return std::string(k_primary_key);
}

std::optional<ProviderToken> ProviderTokenCache::lookup(std::string_view key, std::int64_t now) const {
  std::lock_guard lock(tokens_mutex_);
  auto found = tokens_.find(key);
  // An entry counts as expired from the very second of `expires_at`. It stays in the map until it
  // is overwritten or cleared, so size() may count expired ones. The caller gets a copy, which a
  // later clear cannot touch.
  if (found == tokens_.end() || now >= found->second.expires_at) return std::nullopt;
  return found->second;
}

void ProviderTokenCache::insert(const std::string& key, ProviderToken token) {
  std::lock_guard lock(tokens_mutex_);
  tokens_[key] = std::move(token);
}

// No account means every entry here, whereas in provider_cache_key it means the primary account.
void ProviderTokenCache::clear(std::optional<std::string_view> account) {
  std::lock_guard lock(tokens_mutex_);
  if (account && !trim_white_space(*account).empty()) {
    if (auto found = tokens_.find(trim_white_space(*account)); found != tokens_.end()) tokens_.erase(found);
    return;
  }
  tokens_.clear();
}

std::size_t ProviderTokenCache::size() const {
  std::lock_guard lock(tokens_mutex_);
  return tokens_.size();
}

ProviderTokenCache::FetchTurn ProviderTokenCache::take_fetch_turn(const std::string& key) {
  std::shared_ptr<Gate> gate;
  {
    // This mutex is released before the wait in FetchTurn; otherwise a caller waiting for one key
    // would hold up callers of all the others.
    std::lock_guard lock(gates_mutex_);
    auto& slot = gates_[key];
    if (!slot) slot = std::make_shared<Gate>();
    gate = slot;
  }
  return FetchTurn(std::move(gate));
}

ProviderTokenCache::FetchTurn::FetchTurn(std::shared_ptr<Gate> gate) : gate_(std::move(gate)) {
  auto parker = fiber::Parker::current();
  std::unique_lock lock(gate_->mutex);
  // Releasing a gate frees it before the waiter runs, so a newcomer may take it first. The woken
  // waiter therefore tests again and, if it lost, queues at the back.
  while (gate_->held) {
    // Queued while the mutex is still held, so a holder that releases the gate afterwards is sure
    // to find this waiter.
    gate_->waiters.push_back(parker);
    lock.unlock();
    parker->park();
    lock.lock();
  }
  gate_->held = true;
}

// Wakes one waiter, the longest queued. If A fetches while B and C wait, A's end wakes B; B finds
// the token in the cache, returns, and its own destructor wakes C.
ProviderTokenCache::FetchTurn::~FetchTurn() {
  std::shared_ptr<fiber::Parker> next;
  {
    std::lock_guard lock(gate_->mutex);
    gate_->held = false;
    if (!gate_->waiters.empty()) {
      next = std::move(gate_->waiters.front());
      gate_->waiters.pop_front();
    }
  }
  // Done after the mutex is released, so the woken waiter does not run straight into it.
  if (next) next->unpark();
}

// The pointer leads into the client's own caches and must not be kept longer than the client.
ProviderTokenCache* provider_token_cache(BackendClient& client, IntegrationProvider provider) {
  if (provider == IntegrationProvider::google) return &caches_of(client).google;
  if (provider == IntegrationProvider::microsoft) return &caches_of(client).microsoft;
  return nullptr;
}

namespace {

std::expected<ProviderToken, BackendError> fetch_provider_token(BackendClient& client, IntegrationProvider provider,
                                                                std::string_view key) {
  std::string_view base = trim_white_space(client.config.integrations_api_base);
  if (base.empty() || base.find("REPLACE_") != std::string_view::npos) {
    return std::unexpected(BackendError::not_configured());
  }
  while (!base.empty() && base.back() == '/') base.remove_suffix(1);
  // The base and the sign-in are both checked before anything is sent.
  auto token = read_secret(*client.store, "access_token");
  if (!token) return std::unexpected(BackendError::not_signed_in());

  json::Json body = json::Json::object();
  // For the primary account the body stays an empty object.
  if (key != k_primary_key) body["account"] = key;
  const std::string url = fmt::format("{}/integrations/{}/token", base, provider_name(provider));
  auto sent = client.http->send(json_body(bearer_auth(http_request(Method::Post, url), *token), body));
  if (!sent) return std::unexpected(BackendError::from_transport(std::move(sent.error())));
  if (sent->status == 404) {
    // The body is searched as plain text, so it need not be valid JSON; an unreadable one counts
    // as "provider not connected".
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
  ProviderToken entry;
  entry.access_token = reader.required<std::string>("access_token");
  const auto expires_in = reader.required<std::int64_t>("expires_in");
  entry.tenant_id = reader.optional<std::string>("tenant_id").value_or("");
  entry.account_key = reader.optional<std::string>("account_key").value_or("");
  entry.email = reader.optional<std::string>("email").value_or("");
  entry.account_type = reader.optional<std::string>("account_type").value_or("");
  // The reader is asked once, after all fields; the values read above must not be used before this
  // test.
  if (!reader.ok()) return std::unexpected(BackendError::decode("token response"));
  // Reading the field above replaced the struct's default with an empty string when the reply had
  // no type, so the default is put back.
  if (entry.account_type.empty()) entry.account_type = "work_school";
  // Kept a minute short of the service's lifetime, and never past 50
  // minutes; a lifetime that leaves nothing after the minute is taken as 50.
  std::int64_t lifetime = 3000;
  // 3600 gives 3000, since 3540 is above the cap; 600 gives 540; 45 keeps 3000. Subtracting only
  // above 60 also keeps very negative values from overflowing.
  if (expires_in > 60) lifetime = std::min<std::int64_t>(expires_in - 60, 3000);
  // Counted from the clock after the reply has arrived, not from when the request was sent.
  entry.expires_at = client.clock->unix_seconds() + lifetime;
  return entry;
}

}  // namespace

std::expected<std::string, BackendError> provider_token(BackendClient& client, std::optional<std::string_view> account) {
  ProviderTokenCache& cache = caches_of(client).google;
  const std::string key = provider_cache_key(account);
  // A hit returns without taking a turn, so it never waits behind a fetch.
  if (auto hit = cache.lookup(key, client.clock->unix_seconds())) return std::move(hit->access_token);

  // Must stay alive until the function returns: the token is inserted before the turn ends, so the
  // next waiter finds it. After a failed fetch nothing is inserted, and the next waiter makes its
  // own request.
  auto turn = cache.take_fetch_turn(key);
  // Another caller may have fetched it while this one waited.
  if (auto hit = cache.lookup(key, client.clock->unix_seconds())) return std::move(hit->access_token);
  auto fetched = fetch_provider_token(client, cache.provider(), key);
  if (!fetched) return std::unexpected(std::move(fetched.error()));
  // Copied first, because the insertion moves the whole entry away.
  std::string access = fetched->access_token;
  cache.insert(key, std::move(*fetched));
  return access;
}

void clear_provider_token_cache(BackendClient& client, std::optional<std::string_view> account) {
  caches_of(client).google.clear(account);
}

void clear_provider_tokens(BackendClient& client, IntegrationProvider provider) {
  if (auto* cache = provider_token_cache(client, provider)) cache->clear(std::nullopt);
}

namespace {

bool flag(const json::Json& object, std::string_view key) {
  auto it = object.find(key);
  // The type is tested before the value is read, so a missing key or the string "true" counts as
  // false.
  return it != object.end() && it->is_boolean() && it->get<bool>();
}

}  // namespace

std::optional<std::string> gmail_signature(BackendClient& client, std::optional<std::string_view> account) {
  auto token = provider_token(client, account);
  if (!token) return std::nullopt;
  auto sent = client.http->send(bearer_auth(
      http_request(Method::Get, google_url(k_gmail_api_host, "/gmail/v1/users/me/settings/sendAs")), *token));
  if (!sent) return std::nullopt;
  if (sent->status == 401 || sent->status == 403) {
    // This call still returns nothing and does not try again. With no account or a blank one,
    // every cached Google token goes, not just the primary one.
    clear_provider_token_cache(client, account);
    return std::nullopt;
  }
  if (sent->status < 200 || sent->status > 299 || !sent->body) return std::nullopt;
  auto parsed = json::parse_strict(*sent->body);
  if (!parsed || !parsed->is_object()) return std::nullopt;
  auto send_as = parsed->find("sendAs");
  if (send_as == parsed->end() || !send_as->is_array()) return std::nullopt;

  // Points into `parsed`, which must stay alive and unchanged until the signature has been copied
  // out.
  std::vector<const json::Json*> candidates;
  for (const auto& entry : *send_as) {
    if (!entry.is_object()) continue;
    auto signature = entry.find("signature");
    if (signature == entry.end() || !signature->is_string()) continue;
    // Blank signatures drop out before the ranking, so a primary address with an empty one loses
    // to a default address that has text.
    if (trim_white_space(signature->get_ref<const std::string&>()).empty()) continue;
    candidates.push_back(&entry);
  }
  if (candidates.empty()) return std::nullopt;
  const json::Json* chosen = candidates.front();
  auto primary = std::find_if(candidates.begin(), candidates.end(), [](auto* c) { return flag(*c, "isPrimary"); });
  auto fallback = std::find_if(candidates.begin(), candidates.end(), [](auto* c) { return flag(*c, "isDefault"); });
  if (primary != candidates.end()) chosen = *primary;
  else if (fallback != candidates.end()) chosen = *fallback;
  // The trimmed view points into `parsed`, so it is copied into a string before that goes away.
  return std::string(trim_white_space((*chosen)["signature"].get_ref<const std::string&>()));
}

}  // namespace tallowmere::backend
