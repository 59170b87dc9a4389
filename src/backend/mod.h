// The service client core: the shared context of every service call, the
// joins of base URLs and paths, request building, the attempt loop and the
// one error type of service calls.
//
// Every service call is a small function of its own that repeats the call
// recipe with these pieces:
//   1. join the URL (NotConfigured ends the call before anything else);
//   2. ensure_fresh_tokens (result ignored);
//   3. read its bearer slot (absent: NotSignedIn, nothing sent);
//   4. send_attempts with k_retry_attempts, or 1 for calls sent once;
//   5. decode the reply (a failure is Decode, never retried).
#pragma once

#include <chrono>
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "backend/config.h"
#include "backend/http.h"
#include "platform/secret.h"
#include "util/clock.h"
#include "util/json.h"
#include "util/rng.h"

namespace tallowmere::backend {

// The error of every service call. Variants in this order.
struct BackendError {
  enum class Kind : std::uint8_t {
    NotSignedIn = 0,
    NotProvisioned = 1,
    NotConfigured = 2,
    Http = 3,
    Billing = 4,
    OAuth = 5,
    SubscriptionRequired = 6,
    Decode = 7,
    Transport = 8,
    Other = 9,
  };
  Kind kind = Kind::Other;
  std::uint16_t status = 0;               // Http, Billing
  std::optional<std::string> body;        // Http: the whole reply body, absent when it could not be read
  std::string_view code;                  // Billing: a static text
  std::string message;                    // OAuth, Decode
  std::optional<TransportError> transport;  // Transport
  std::vector<std::string> context;       // Other: outermost message first

  static BackendError not_signed_in() { return {Kind::NotSignedIn}; }
  static BackendError not_provisioned() { return {Kind::NotProvisioned}; }
  static BackendError not_configured() { return {Kind::NotConfigured}; }
  static BackendError subscription_required() { return {Kind::SubscriptionRequired}; }
  static BackendError http(std::uint16_t status, std::optional<std::string> body);
  static BackendError billing(std::string_view static_code, std::uint16_t status);
  static BackendError oauth(std::string message);
  static BackendError decode(std::string message);
  static BackendError from_transport(TransportError error);
  // A general error; `context` is the chain of messages, outermost first.
  static BackendError other(std::string message);
  // Wraps an Other error in one more outer message.
  BackendError with_context(std::string message) &&;
};

// "not signed in", "http 502: …", "billing: code (http 402)", ...
std::string backend_error_to_string(const BackendError& error);

// The state of the user's assistant instance; the value is the position.
enum class InstanceStatus : std::uint8_t {
  Created = 0,
  Provisioning = 1,
  Running = 2,
  Failed = 3,
  Stopped = 4,
  Deleted = 5,
  Asleep = 6,
  Waking = 7,
  DeepSleeping = 8,
  DeepAsleep = 9,
  Waitlisted = 10,
  Admitted = 11,
  Unknown = 12,
};

// The one browser sign-in attempt that may currently complete.
struct PendingHandoff {
  std::string state;
  std::string nonce;
  std::string code_verifier;
  std::uint64_t started_at = 0;  // Unix seconds
};

// The shared service context, built once in setup and shared by every
// command and background task. Thread-safe.
class BackendClient {
 public:
  struct Options {
    BackendConfig config;
    std::shared_ptr<HttpClient> http;
    std::shared_ptr<platform::SecretBackend> store;  // the scoped token store
    std::shared_ptr<Clock> clock;                    // system clock when null
    std::shared_ptr<Rng> rng;                        // system generator when null
  };
  // Reads the connection_host slot into its in-memory copy.
  static std::shared_ptr<BackendClient> create(Options options);

  const BackendConfig config;
  const std::shared_ptr<HttpClient> http;
  const std::shared_ptr<platform::SecretBackend> store;
  const std::shared_ptr<Clock> clock;
  const std::shared_ptr<Rng> rng;

  // The token refresh in flight, if any (see ensure_fresh_tokens): a caller
  // that finds the tokens stale while one runs waits for it, parked,
  // instead of sending another. The mutex is held only to look at or
  // replace the pointer, never across the request.
  struct RefreshFlight;
  std::mutex refresh_flight_mutex;
  std::shared_ptr<RefreshFlight> refresh_flight;

  // The provider tokens (backend/provider_token.h) asked for with this
  // client's credentials: they are this client's, and go with it.
  struct ProviderTokenCaches;
  const std::shared_ptr<ProviderTokenCaches> provider_caches;

  std::optional<std::string> connection_host() const;
  void replace_connection_host(std::optional<std::string> host);

  void set_pending_handoff(PendingHandoff handoff);
  std::optional<PendingHandoff> take_pending_handoff();
  void clear_pending_handoff();
  bool has_pending_handoff() const;

  std::optional<InstanceStatus> last_instance_status() const;
  std::optional<Clock::Instant> last_instance_fetch() const;
  // Records a successful instance fetch that ended at `when`.
  void record_instance_fetch(InstanceStatus status, Clock::Instant when);

 private:
  explicit BackendClient(Options options);

  mutable std::mutex connection_host_mutex_;
  std::optional<std::string> connection_host_;
  mutable std::mutex pending_handoff_mutex_;
  std::optional<PendingHandoff> pending_handoff_;
  mutable std::mutex instance_mutex_;
  std::optional<InstanceStatus> last_instance_status_;
  std::optional<Clock::Instant> last_instance_fetch_;
};

// A client's empty provider-token caches (made where they are whole, in
// backend/provider_token.cpp).
std::shared_ptr<BackendClient::ProviderTokenCaches> make_provider_token_caches();

// "Tallowmere-Windows/<version>": the user agent of every request.
std::string user_agent();
// The settings of the one shared HTTP client.
HttpSettings backend_http_settings(std::optional<std::filesystem::path> extra_ca_file = std::nullopt);

// URL joins. Each trims Unicode white space off the base; an empty base or
// one containing "REPLACE_" is NotConfigured.
// "{base}{path}" (paths begin with "/"):
std::expected<std::string, BackendError> join_service_url(std::string_view base, std::string_view path);
// "{base}/{path}" (paths without a leading slash):
std::expected<std::string, BackendError> join_chat_url(std::string_view base, std::string_view path);
// "{base}/v1/user/settings":
std::expected<std::string, BackendError> settings_url(std::string_view base);
// The base alone, without any trailing "/":
std::expected<std::string, BackendError> configured_base_url(std::string_view base);

// Request building. A building error travels with the request and fails it
// as Transport when it is sent.
HttpRequest http_request(Method method, std::string url);
// "Authorization: Bearer {token}", kept out of diagnostics. A token with a
// control character other than TAB (or DEL) fails the request.
HttpRequest bearer_auth(HttpRequest request, std::string_view token);
// Compact JSON body; Content-Type "application/json" unless one is set.
HttpRequest json_body(HttpRequest request, const json::Json& value);
HttpRequest json_body(HttpRequest request, const json::OrderedJson& value);

// A 2xx reply whose body was read whole.
struct SuccessReply {
  std::uint16_t status = 0;
  std::string body;
};

// The attempt loop: builds a fresh request with `build` for every attempt
// (at most `max_attempts`, at least 1), sends it on the shared client and
// retries retryable failures after retry_backoff_wait on the client's clock.
// Returns the 2xx reply, or the error of the last attempt.
std::expected<SuccessReply, BackendError> send_attempts(const BackendClient& client, std::uint32_t max_attempts,
                                                        const std::function<HttpRequest()>& build);

// Parses a 2xx body strictly; a fault is Decode with the reader's message.
std::expected<json::Json, BackendError> decode_json(std::string_view body);

}  // namespace tallowmere::backend
