/*
 * Supplies what a service call needs: error values, the shared client context, URL joins, request
 * building and the attempt loop. A joined URL goes through http_request, bearer_auth and json_body
 * inside the callback given to send_attempts, and the reply text then goes to decode_json.
 * Failures come back as BackendError, except that a bad token is noted in the request itself and
 * shows up when it is sent. The client's changeable state sits behind three separate mutexes; each
 * accessor takes one of them and works on a copy, so no lock order has to be kept.
 */
#include "backend/mod.h"

#include <utility>

#include <fmt/format.h>

#include "backend/retry.h"
#include "backend/text.h"
#include "build_endpoints.h"

namespace tallowmere::backend {

BackendError BackendError::http(std::uint16_t status, std::optional<std::string> body) {
  BackendError e{Kind::Http};
  e.status = status;
  e.body = std::move(body);
  return e;
}

BackendError BackendError::billing(std::string_view static_code, std::uint16_t status) {
  BackendError e{Kind::Billing};
  // The view is stored without copying its text, so the text must outlive every copy of the error;
  // one built at run time would dangle.
  e.code = static_code;
  e.status = status;
  return e;
}

BackendError BackendError::oauth(std::string message) {
  BackendError e{Kind::OAuth};
  e.message = std::move(message);
  return e;
}

BackendError BackendError::decode(std::string message) {
  BackendError e{Kind::Decode};
  e.message = std::move(message);
  return e;
}

BackendError BackendError::from_transport(TransportError error) {
  BackendError e{Kind::Transport};
  e.transport = std::move(error);
  return e;
}

BackendError BackendError::other(std::string message) {
  BackendError e{Kind::Other};
  e.context.push_back(std::move(message));
  return e;
}

// Consumes the error. An Http 502 without a body, wrapped in "load failed", becomes Other with the
// context {"load failed", "http 502"}. Kind and status survive only as text, so code that branches
// on them must do so before wrapping.
BackendError BackendError::with_context(std::string message) && {
  if (kind != Kind::Other) {
    // Any other variant becomes the innermost cause of a general error.
    BackendError e = BackendError::other(std::move(message));
    e.context.push_back(backend_error_to_string(*this));
    return e;
  }
  // Inserting at the front keeps the outermost message first, which is the one
  // backend_error_to_string shows.
  context.insert(context.begin(), std::move(message));
  return std::move(*this);
}

std::string backend_error_to_string(const BackendError& error) {
  using Kind = BackendError::Kind;
  switch (error.kind) {
    case Kind::NotSignedIn: return "not signed in";
    case Kind::NotProvisioned: return "assistant not provisioned";
    case Kind::NotConfigured: return "backend not configured";
    case Kind::Http:
      // The whole reply body goes into the text, however long it is.
      if (error.body) return fmt::format("http {}: {}", error.status, *error.body);
      return fmt::format("http {}", error.status);
    case Kind::Billing: return fmt::format("billing: {} (http {})", error.code, error.status);
    case Kind::OAuth: return fmt::format("oauth: {}", error.message);
    case Kind::SubscriptionRequired: return "subscription required";
    case Kind::Decode: return fmt::format("decode: {}", error.message);
    case Kind::Transport: return error.transport ? error.transport->to_string() : std::string("transport error");
    // Inner causes stay in `context` and are not printed.
    case Kind::Other: return error.context.empty() ? std::string() : error.context.front();
  }
  // Reached only if `kind` holds a value outside the enum.
  return {};
}

// The public members are const once set here, so threads may read these pointers and the config
// without a lock. Only clock and rng get a default; http and store are kept as given.
BackendClient::BackendClient(Options options)
    : config(std::move(options.config)),
      http(std::move(options.http)),
      store(std::move(options.store)),
      clock(options.clock ? std::move(options.clock) : system_clock()),
      rng(options.rng ? std::move(options.rng) : system_rng()),
      provider_caches(make_provider_token_caches()) {}

std::shared_ptr<BackendClient> BackendClient::create(Options options) {
  // The constructor is private, which rules out std::make_shared.
  std::shared_ptr<BackendClient> client(new BackendClient(std::move(options)));
  if (client->store) {
    // Absent or unreadable: the copy starts empty.
    auto host = client->store->get("connection_host");
    // The outer test asks whether the read succeeded, the inner one whether the slot held a value.
    // No lock is needed, since no other thread has the client yet.
    if (host && *host) client->connection_host_ = std::move(**host);
  }
  return client;
}

std::optional<std::string> BackendClient::connection_host() const {
  std::lock_guard lock(connection_host_mutex_);
  return connection_host_;
}

// Changes the in-memory copy alone and leaves the store's slot as it was; nullopt forgets the
// host.
void BackendClient::replace_connection_host(std::optional<std::string> host) {
  std::lock_guard lock(connection_host_mutex_);
  connection_host_ = std::move(host);
}

// A newer attempt overwrites an older one, whose handoff can then no longer be taken.
void BackendClient::set_pending_handoff(PendingHandoff handoff) {
  std::lock_guard lock(pending_handoff_mutex_);
  pending_handoff_ = std::move(handoff);
}

// Reading and emptying happen under one lock, so of two callers racing to finish the same sign-in
// one gets the handoff and the other gets nullopt.
std::optional<PendingHandoff> BackendClient::take_pending_handoff() {
  std::lock_guard lock(pending_handoff_mutex_);
  return std::exchange(pending_handoff_, std::nullopt);
}

void BackendClient::clear_pending_handoff() {
  std::lock_guard lock(pending_handoff_mutex_);
  pending_handoff_.reset();
}

// The answer can be out of date as soon as the lock is released; code that wants the handoff
// should call take_pending_handoff and test its result.
bool BackendClient::has_pending_handoff() const {
  std::lock_guard lock(pending_handoff_mutex_);
  return pending_handoff_.has_value();
}

std::optional<InstanceStatus> BackendClient::last_instance_status() const {
  std::lock_guard lock(instance_mutex_);
  return last_instance_status_;
}

std::optional<Clock::Instant> BackendClient::last_instance_fetch() const {
  std::lock_guard lock(instance_mutex_);
  return last_instance_fetch_;
}

// Sets both fields under one lock, but the two getters lock separately, so a reader calling both
// may get values from different fetches. The last call wins, even with an earlier `when`.
void BackendClient::record_instance_fetch(InstanceStatus status, Clock::Instant when) {
  std::lock_guard lock(instance_mutex_);
  last_instance_status_ = status;
  last_instance_fetch_ = when;
}

std::string user_agent() { return fmt::format("Tallowmere-Windows/{}", build::k_app_version); }

HttpSettings backend_http_settings(std::optional<std::filesystem::path> extra_ca_file) {
  HttpSettings settings;
  settings.user_agent = user_agent();
  settings.connect_timeout = std::chrono::milliseconds{10'000};
  settings.extra_ca_file = std::move(extra_ca_file);
  return settings;
}

namespace {

// The result is a view into the caller's text, so it must be used or copied while `base` is alive.
// "REPLACE_" is looked for anywhere in the base, not just at its start.
std::expected<std::string_view, BackendError> usable_base(std::string_view base) {
  std::string_view trimmed = trim_white_space(base);
  if (trimmed.empty() || trimmed.find("REPLACE_") != std::string_view::npos) {
    return std::unexpected(BackendError::not_configured());
  }
  return trimmed;
}

}  // namespace

std::expected<std::string, BackendError> join_service_url(std::string_view base, std::string_view path) {
  auto b = usable_base(base);
  if (!b) return std::unexpected(std::move(b.error()));
  // The parts are joined as they stand: a base "b/" with the path "/x" gives "b//x".
  return fmt::format("{}{}", *b, path);
}

std::expected<std::string, BackendError> join_chat_url(std::string_view base, std::string_view path) {
  auto b = usable_base(base);
  if (!b) return std::unexpected(std::move(b.error()));
  return fmt::format("{}/{}", *b, path);
}

std::expected<std::string, BackendError> settings_url(std::string_view base) {
  auto b = usable_base(base);
  if (!b) return std::unexpected(std::move(b.error()));
  return fmt::format("{}/v1/user/settings", *b);
}

// Removes a whole run of slashes, so "b//" becomes "b", and returns a copy that no longer depends
// on `base`.
std::expected<std::string, BackendError> configured_base_url(std::string_view base) {
  auto b = usable_base(base);
  if (!b) return std::unexpected(std::move(b.error()));
  std::string_view v = *b;
  while (!v.empty() && v.back() == '/') v.remove_suffix(1);
  return std::string(v);
}

HttpRequest http_request(Method method, std::string url) {
  HttpRequest request;
  request.method = method;
  request.url = std::move(url);
  return request;
}

HttpRequest bearer_auth(HttpRequest request, std::string_view token) {
  for (char c : token) {
    // Where char is signed, bytes from 0x80 up would be negative and count as control characters;
    // the cast lets them through.
    const auto u = static_cast<unsigned char>(c);
    if ((u < 0x20 && u != '\t') || u == 0x7F) {
      // The first building error is kept. The request goes back without an Authorization header,
      // and the message does not quote the token.
      if (!request.build_error) {
        request.build_error = TransportError{TransportError::Kind::Builder, request.url,
                                             {"invalid character in the Authorization header value"}, 0};
      }
      return request;
    }
  }
  request.header("Authorization", fmt::format("Bearer {}", token), /*sensitive=*/true);
  return request;
}

namespace {

template <class J>
HttpRequest with_json(HttpRequest request, const J& value) {
  std::string text;
  text.reserve(128);
  text = json::dump(value);
  request.body = std::move(text);
  // A caller that needs another content type has to set it before adding the body.
  if (!request.has_header("Content-Type")) request.header("Content-Type", "application/json");
  return request;
}

}  // namespace

HttpRequest json_body(HttpRequest request, const json::Json& value) { return with_json(std::move(request), value); }
HttpRequest json_body(HttpRequest request, const json::OrderedJson& value) {
  return with_json(std::move(request), value);
}

std::expected<SuccessReply, BackendError> send_attempts(const BackendClient& client, std::uint32_t max_attempts,
                                                        const std::function<HttpRequest()>& build) {
  // With zero raised to one the loop body runs at least once, so the "no attempt made" error is
  // replaced before it could be returned.
  if (max_attempts < 1) max_attempts = 1;
  BackendError last = BackendError::other("no attempt made");
  for (std::uint32_t attempt = 1; attempt <= max_attempts; ++attempt) {
    bool retryable = false;
    // `build` runs once per attempt, so it must be repeatable; values it reads afresh may differ
    // between attempts.
    HttpRequest request = build();
    // libcurl sends a request again by itself when a reused connection
    // closes before any reply; a call sent once that changes something must
    // not reach the service twice, so it gets a connection of its own.
    if (max_attempts == 1 && request.method != Method::Get) request.fresh_connection = true;
    auto sent = client.http->send(request);
    if (!sent) {
      // Judged before the next line moves the error away.
      retryable = is_retryable_transport_error(sent.error());
      last = BackendError::from_transport(std::move(sent.error()));
    } else if (sent->status >= 200 && sent->status <= 299) {
      // A success whose body could not be read ends the call without a retry: the service has
      // already accepted the request, and sending it again could repeat a change.
      if (!sent->body) return std::unexpected(BackendError::from_transport(std::move(sent->body.error())));
      return SuccessReply{sent->status, std::move(*sent->body)};
    } else {
      retryable = is_retryable_status(sent->status);
      std::optional<std::string> body;
      // An unreadable body is left out of the error; the status alone decides about a retry.
      if (sent->body) body = std::move(*sent->body);
      last = BackendError::http(sent->status, std::move(body));
    }
    // Tested before the sleep, so no time is spent waiting after the last attempt: three attempts
    // have at most two waits.
    if (!retryable || attempt == max_attempts) break;
    client.clock->sleep_for(retry_backoff_wait(k_retry_base_ms, k_retry_cap_ms, attempt, *client.rng));
  }
  return std::unexpected(std::move(last));
}

// Works on text already received, outside the attempt loop, so malformed JSON costs no second
// request.
std::expected<json::Json, BackendError> decode_json(std::string_view body) {
  auto parsed = json::parse_strict(body);
  if (!parsed) return std::unexpected(BackendError::decode(std::move(parsed.error())));
  return std::move(*parsed);
}

}  // namespace tallowmere::backend
