/*
 * Both helpers give up as soon as no bearer token is found, so a caller without a sign-in gets its
 * error before the call's own request is built.
 */
#include "backend/call.h"

#include "backend/auth.h"
#include "backend/retry.h"

namespace tallowmere::backend {

std::expected<std::string, BackendError> call_bearer_token(BackendClient& client, std::string_view slot) {
  (void)ensure_fresh_tokens(client);
  auto token = read_secret(*client.store, slot);
  if (!token) return std::unexpected(BackendError::not_signed_in());
  return std::move(*token);
}

std::expected<SuccessReply, BackendError> get_with_bearer(BackendClient& client, const std::string& url,
                                                          std::string_view slot) {
  auto token = call_bearer_token(client, slot);
  if (!token) return std::unexpected(std::move(token.error()));
  // The lambda borrows `url` and `token`, so it must not outlive this call.
  return send_attempts(client, k_retry_attempts, [&] { return bearer_auth(http_request(Method::Get, url), *token); });
}

}  // namespace tallowmere::backend
