/*
 * Keeps the sign-in tokens in the client's secret store current and derives the signed-in user's
 * identity from them. A caller that needs a token first asks for a refresh; if the stored expiry
 * is near or a token is missing, it joins the refresh already in flight or starts one. That shared
 * flight posts the refresh token, writes the reply back to the store and then wakes its waiters
 * with one outcome. Callers read the token from the store afterwards, since the outcome carries no
 * token. Signing out erases the token slots together with the account, connection and provider
 * data tied to them.
 */
#include "backend/auth.h"

#include <cmath>
#include <cstdlib>
#include <limits>
#include <mutex>

#include <fmt/format.h>
#include <sodium.h>

#include "backend/provider_token.h"
#include "backend/text.h"
#include "util/crypto.h"
#include "util/fiber.h"
#include "util/log.h"
#include "util/runtime.h"

namespace tallowmere::backend {

namespace {

constexpr std::string_view k_target = "auth";
// The slots erased by clear_stored_tokens. A new token slot must be added here or it survives a
// sign-out; account_id stays out because its presence is read after this list has been erased.
constexpr std::array<std::string_view, 4> k_token_slots = {"access_token", "id_token", "refresh_token",
                                                           "expires_at"};

// A clock before 1970 counts as 0. Cast directly, -1 would become 18446744073709551615 and make
// practically every expiry look past.
std::uint64_t now_seconds(const BackendClient& client) {
  const std::int64_t now = client.clock->unix_seconds();
  return now < 0 ? 0 : static_cast<std::uint64_t>(now);
}

// Reads the expiry like a floating-point number: fractions are cut,
// negatives and NaN become 0, huge values saturate. Nothing for text that
// is not a number.
std::optional<std::uint64_t> parse_expiry(const std::string& text) {
  if (text.empty()) return std::nullopt;
  const char* begin = text.c_str();
  char* end = nullptr;
  errno = 0;
  const double value = std::strtod(begin, &end);
  // The whole text must be consumed, so "12x" or a text with an embedded NUL gives nothing, while
  // "1700000000.9" goes on and ends as 1700000000.
  if (end != begin + text.size()) return std::nullopt;
  // strtod also takes leading blanks, hex and "inf"/"nan"; a decimal
  // reading does not.
  for (char c : text) {
    if (!((c >= '0' && c <= '9') || c == '.' || c == 'e' || c == 'E' || c == '+' || c == '-')) return std::nullopt;
  }
  if (std::isnan(value) || value <= 0) return 0;
  // As a double this bound rounds to 2^64, the first value that does not fit. Casting it or
  // anything larger would be undefined, so "1e999", which strtod turns into infinity, stops here
  // too.
  if (value >= 18446744073709551615.0) return std::numeric_limits<std::uint64_t>::max();
  return static_cast<std::uint64_t>(value);
}

}  // namespace

// Nothing comes back both for an empty slot and for a failed read; only the failure is logged,
// with the slot's name. Callers therefore treat an unreadable store as if the secret were absent.
std::optional<std::string> read_secret(platform::SecretBackend& store, std::string_view slot) {
  auto value = store.get(slot);
  if (!value) {
    log::warn(k_target, "secret read failed", {{"key", slot}, {"error", value.error().to_string()}});
    return std::nullopt;
  }
  return std::move(*value);
}

// Missing or unreadable data counts as due. The sum of now and the margin is capped at the
// maximum, because a wrapped sum would be small and make an old token look fresh. An expiry
// exactly at the deadline is already due.
bool tokens_need_refresh(platform::SecretBackend& store, std::uint64_t now) {
  auto expires_at = read_secret(store, "expires_at");
  if (!expires_at) return true;
  auto expiry = parse_expiry(*expires_at);
  if (!expiry) return true;
  const std::uint64_t deadline =
      now > std::numeric_limits<std::uint64_t>::max() - k_refresh_margin_s ? std::numeric_limits<std::uint64_t>::max()
                                                                          : now + k_refresh_margin_s;
  if (deadline >= *expiry) return true;
  if (!read_secret(store, "access_token")) return true;
  if (!read_secret(store, "id_token")) return true;
  return false;
}

// Form encoding rather than plain URL encoding: a space becomes "+", and bytes outside the
// unreserved set become "%" with two upper-case digits. "a b/c" gives "a+b%2Fc", as 0x2F splits
// into table indexes 2 and 15.
std::string form_encode(std::initializer_list<std::pair<std::string_view, std::string_view>> pairs) {
  static constexpr char hex[] = "0123456789ABCDEF";
  std::string out;
  auto encode = [&](std::string_view s) {
    for (char ch : s) {
      // Plain char may be signed; without the cast a UTF-8 byte such as 0xC3 would be negative and
      // index outside the hex table.
      const auto c = static_cast<unsigned char>(ch);
      if ((c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == '.' ||
          c == '_' || c == '*') {
        out.push_back(static_cast<char>(c));
      } else if (c == ' ') {
        out.push_back('+');
      } else {
        out.push_back('%');
        out.push_back(hex[c >> 4]);
        out.push_back(hex[c & 0xF]);
      }
    }
  };
  bool first = true;
  for (const auto& [key, value] : pairs) {
    if (!first) out.push_back('&');
    first = false;
    encode(key);
    out.push_back('=');
    encode(value);
  }
  return out;
}

// One refresh shared by its leader and all who join it. The mutex guards the other fields; done
// goes from false to true once, and result means nothing before that, since its default value
// reads as success.
struct BackendClient::RefreshFlight {
  std::mutex mutex;
  bool done = false;
  std::expected<void, BackendError> result;
  std::vector<std::shared_ptr<fiber::Parker>> waiters;

  void complete(std::expected<void, BackendError> outcome) {
    std::vector<std::shared_ptr<fiber::Parker>> woken;
    {
      std::lock_guard lock(mutex);
      result = std::move(outcome);
      done = true;
      // The list is taken under the lock and woken after it is released, so woken waiters do not
      // run straight into a held mutex.
      woken.swap(waiters);
    }
    for (auto& parker : woken) parker->unpark();
  }

  // Waits for the outcome; with a deadline, looks at the clock at least
  // every 100 ms of real time (a test's virtual clock moves on its own).
  std::optional<std::expected<void, BackendError>> wait(Clock* clock, Clock::Instant deadline) {
    auto parker = fiber::Parker::current();
    std::unique_lock lock(mutex);
    // Registered under the same lock that complete() takes: either done is already set and the
    // loop is skipped, or this parker is in the list to be woken. A waiter that gives up leaves
    // its entry behind, kept valid by the shared pointer.
    waiters.push_back(parker);
    while (!done) {
      // The lock must not be held while parked, or complete() could never set done. Each wake-up
      // checks done again, so a stray one does no harm.
      lock.unlock();
      if (clock == nullptr) {
        parker->park();
      } else {
        // Reached only while done is false, so a finished flight yields its outcome even when the
        // deadline has passed.
        if (clock->instant() >= deadline) return std::nullopt;
        parker->park_until(std::chrono::steady_clock::now() + std::chrono::milliseconds(100));
      }
      lock.lock();
    }
    return result;
  }
};

namespace {

// The caller's flight: the one in flight, or a new one that the caller
// must run (second: true).
std::pair<std::shared_ptr<BackendClient::RefreshFlight>, bool> join_or_lead(BackendClient& client) {
  // Looking for a flight and registering a new one happen under one lock; otherwise two callers
  // could both become leader and send the refresh token twice.
  std::lock_guard lock(client.refresh_flight_mutex);
  if (client.refresh_flight) return {client.refresh_flight, false};
  client.refresh_flight = std::make_shared<BackendClient::RefreshFlight>();
  return {client.refresh_flight, true};
}

std::expected<void, BackendError> send_refresh(BackendClient& client) {
  platform::SecretBackend& store = *client.store;
  // A flight that ended just before this one began may have renewed them.
  if (!tokens_need_refresh(store, now_seconds(client))) return {};
  auto refresh_token = read_secret(store, "refresh_token");
  // With no refresh token there is nothing to send, and this counts as success; callers still have
  // to check that an access token exists.
  if (!refresh_token) return {};
  log::info(k_target, "refreshing tokens (expired or missing)");

  HttpRequest request = http_request(Method::Post, fmt::format("https://{}/oauth2/token", client.config.auth_domain));
  request.header("Content-Type", "application/x-www-form-urlencoded");
  request.body = form_encode({{"grant_type", "refresh_token"},
                              {"client_id", client.config.oauth_client_id},
                              {"refresh_token", *refresh_token}});
  // The encoded body now holds its own copy, so this one is wiped before the network wait; the
  // body is wiped once the send returns, whether or not it succeeded.
  sodium_memzero(refresh_token->data(), refresh_token->size());
  auto sent = client.http->send(request);
  sodium_memzero(request.body->data(), request.body->size());
  if (!sent) return std::unexpected(BackendError::from_transport(std::move(sent.error())));

  if (sent->status >= 200 && sent->status <= 299) {
    if (!sent->body) {
      return std::unexpected(BackendError::decode(sent->body.error().to_string()));
    }
    auto parsed = json::parse_strict(*sent->body);
    if (!parsed) {
      return std::unexpected(BackendError::decode(fmt::format("error decoding response body: {}", parsed.error())));
    }
    json::RecordReader reader(*parsed);
    auto access = reader.required<std::string>("access_token");
    auto id = reader.required<std::string>("id_token");
    auto expires_in = reader.required<std::uint64_t>("expires_in");
    // The fields are used only after this check, so a reply lacking one of them leaves the stored
    // tokens as they were.
    if (!reader.ok()) {
      return std::unexpected(BackendError::decode(fmt::format("error decoding response body: {}", reader.error())));
    }
    // No refresh token is passed on, so the stored one stays in place for the next refresh.
    store_tokens(client, access, id, std::nullopt, expires_in);
    sodium_memzero(access.data(), access.size());
    sodium_memzero(id.data(), id.size());
    return {};
  }

  std::optional<std::string> body;
  if (sent->body) body = std::move(*sent->body);
  // Only 400 ends the session. After a transport failure or another status, such as 503, the
  // tokens stay and a later call can try again.
  if (sent->status == 400) {
    // The refresh token was rejected: the session is over.
    (void)clear_stored_tokens(client);
  }
  return std::unexpected(BackendError::http(sent->status, std::move(body)));
}

// The order matters: the tokens are stored first, then the flight is unregistered, then its
// waiters wake. Completing it first would let a new caller join a finished flight and receive an
// old outcome. The caller must hold its own reference to the flight, because the reset drops the
// client's.
void fly(BackendClient& client, BackendClient::RefreshFlight& flight) {
  auto outcome = send_refresh(client);
  {
    std::lock_guard lock(client.refresh_flight_mutex);
    client.refresh_flight.reset();
  }
  flight.complete(std::move(outcome));
}

// Whether a refresh is due and possible at all; both checks are lock-free.
bool refresh_wanted(BackendClient& client) {
  if (!tokens_need_refresh(*client.store, now_seconds(client))) return false;
  return read_secret(*client.store, "refresh_token").has_value();
}

}  // namespace

std::expected<void, BackendError> ensure_fresh_tokens(BackendClient& client) {
  if (!refresh_wanted(client)) return {};
  auto [flight, leader] = join_or_lead(client);
  if (leader) fly(client, *flight);
  // Without a clock the wait cannot time out, so the optional is always filled. For the leader the
  // flight is already done and this returns at once.
  return *flight->wait(nullptr, {});
}

std::optional<std::expected<void, BackendError>> ensure_fresh_tokens_until(const std::shared_ptr<BackendClient>& client,
                                                                            Clock& clock, Clock::Instant deadline) {
  if (!refresh_wanted(*client)) return std::expected<void, BackendError>{};
  auto [flight, leader] = join_or_lead(*client);
  if (leader) {
    // Run where the caller can leave it behind; the task holds its own
    // references and, parked on the network, no thread.
    async_runtime().spawn([client, flight] { fly(*client, *flight); });
  }
  // An empty optional means the deadline came first; the refresh carries on and may still renew
  // the tokens.
  return flight->wait(&clock, deadline);
}

// Failures are logged and not returned, so callers cannot tell from here whether the value was
// kept. The log gets lengths, never the values, and the copy read back is wiped.
void write_verified_secret(BackendClient& client, std::string_view slot, std::string_view value) {
  platform::SecretBackend& store = *client.store;
  if (auto written = store.set(slot, value); !written) {
    log::error(k_target, "token store write failed", {{"key", slot}, {"error", written.error().to_string()}});
    return;
  }
  auto back = store.get(slot);
  if (!back) {
    log::error(k_target, "token store verify read errored", {{"key", slot}, {"error", back.error().to_string()}});
  } else if (!*back) {
    log::error(k_target, "token store verify failed: wrote ok but read back NOTHING", {{"key", slot}});
  } else if (**back != value) {
    log::error(k_target, "token store verify MISMATCH",
               {{"key", slot}, {"wrote", value.size()}, {"read", (*back)->size()}});
  } else {
    log::debug(k_target, "token stored + verified", {{"key", slot}, {"len", value.size()}});
  }
  if (back && *back) sodium_memzero((*back)->data(), (*back)->size());
}

void store_tokens(BackendClient& client, std::string_view access_token, std::string_view id_token,
                  std::optional<std::string_view> refresh_token, std::uint64_t expires_in) {
  write_verified_secret(client, "access_token", access_token);
  write_verified_secret(client, "id_token", id_token);
  if (refresh_token) write_verified_secret(client, "refresh_token", *refresh_token);
  // The reply gives a lifetime, the store keeps a point in time: at 1000 with 3600 to run, "4600"
  // is written, capped instead of wrapping. It follows the token writes so that a new expiry does
  // not appear ahead of the tokens it describes.
  const std::uint64_t now = now_seconds(client);
  const std::uint64_t expires_at = expires_in > std::numeric_limits<std::uint64_t>::max() - now
                                       ? std::numeric_limits<std::uint64_t>::max()
                                       : now + expires_in;
  write_verified_secret(client, "expires_at", fmt::format("{}", expires_at));
  // Reads the id token back from the store, so it has to come after that write.
  sync_account_id(client);
}

std::expected<bool, BackendError> clear_stored_tokens(BackendClient& client) {
  platform::SecretBackend& store = *client.store;
  // Results are dropped so that one slot failing to clear does not stop the rest of the sign-out.
  for (std::string_view slot : k_token_slots) (void)store.remove(slot);
  client.clear_pending_handoff();
  set_connection_host(client, std::nullopt);
  // Provider tokens belong to the account that signs out: the next user
  // must not act on its Google account.
  clear_provider_tokens(client, IntegrationProvider::google);
  clear_provider_tokens(client, IntegrationProvider::microsoft);
  // Must be read before the slot is removed on the next line; it tells the caller whether anyone
  // was signed in.
  const bool had_account = read_secret(store, "account_id").has_value();
  (void)store.remove("account_id");
  return had_account;
}

// Leaves the stored id alone when the token cannot be decoded or its subject is blank, and writes
// only on a difference.
void sync_account_id(BackendClient& client) {
  auto claims = id_token_claims(*client.store);
  if (!claims) return;
  const std::string_view sub = trim_white_space(claims->sub);
  if (sub.empty()) return;
  auto current = read_secret(*client.store, "account_id");
  if (!current || *current != sub) (void)client.store->set("account_id", sub);
}

// A string "sub" is required, or there are no claims at all. The other claims are optional, and an
// empty one is left unset so callers need not test for empty text.
std::optional<IdTokenClaims> id_token_claims(platform::SecretBackend& store) {
  auto token = read_secret(store, "id_token");
  if (!token) return std::nullopt;
  auto payload = decode_jwt_payload(*token);
  if (!payload) return std::nullopt;
  auto sub = payload->find("sub");
  if (sub == payload->end() || !sub->is_string()) return std::nullopt;
  IdTokenClaims claims;
  claims.sub = sub->get<std::string>();
  if (auto email = payload->find("email"); email != payload->end() && email->is_string()) {
    auto text = email->get<std::string>();
    if (!text.empty()) claims.email = std::move(text);
  }
  if (auto given = payload->find("given_name"); given != payload->end() && given->is_string()) {
    auto text = trim_white_space(given->get_ref<const std::string&>());
    if (!text.empty()) claims.first_name = std::string(text);
  }
  // A given_name that is absent or only white space falls back to the first word of the full name.
  if (!claims.first_name) {
    if (auto name = payload->find("name"); name != payload->end() && name->is_string()) {
      auto word = first_word(name->get_ref<const std::string&>());
      if (!word.empty()) claims.first_name = std::string(word);
    }
  }
  return claims;
}

std::expected<json::Json, std::string> decode_jwt_payload(std::string_view token) {
  std::vector<std::string_view> parts;
  std::size_t start = 0;
  while (true) {
    const auto dot = token.find('.', start);
    // Empty segments are kept, so "a..c" counts as three parts and "a.b" as two; the last part is
    // pushed before the loop ends.
    parts.push_back(token.substr(start, dot == std::string_view::npos ? std::string_view::npos : dot - start));
    if (dot == std::string_view::npos) break;
    start = dot + 1;
  }
  if (parts.size() != 3) return std::unexpected(std::string("not a 3-segment jwt"));
  // JWT segments are normally unpadded; a padded one is accepted on the second try, whose error is
  // the one reported if both fail.
  auto bytes = base64url_decode(parts[1], Base64Padding::Forbidden);
  if (!bytes) bytes = base64url_decode(parts[1], Base64Padding::Required);
  if (!bytes) return std::unexpected(fmt::format("base64: {}", bytes.error()));
  auto parsed = json::parse_strict(std::string_view(reinterpret_cast<const char*>(bytes->data()), bytes->size()));
  if (!parsed) return std::unexpected(fmt::format("json: {}", parsed.error()));
  // id_token_claims looks members up by name, which needs an object; an array or a bare number is
  // valid JSON but stops here.
  if (!parsed->is_object()) return std::unexpected(std::string("payload is not an object"));
  return std::move(*parsed);
}

// Updates the stored slot and the client's own value together; no host erases the slot. The move
// comes last because the store write still reads the text.
void set_connection_host(BackendClient& client, std::optional<std::string> host) {
  if (host) {
    (void)client.store->set("connection_host", *host);
  } else {
    (void)client.store->remove("connection_host");
  }
  client.replace_connection_host(std::move(host));
}

}  // namespace tallowmere::backend
