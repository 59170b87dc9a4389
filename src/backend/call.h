// Steps of the call recipe (see backend/mod.h) that service calls share.
// Each call stays a small function of its own; these only spare it the
// lines that are the same in every call.
#pragma once

#include <expected>
#include <string>
#include <string_view>

#include "backend/mod.h"

namespace tallowmere::backend {

// Steps 2 and 3: ensure_fresh_tokens (its result ignored), then the token of
// the call's bearer slot; NotSignedIn when the slot is absent, and then
// nothing is sent.
std::expected<std::string, BackendError> call_bearer_token(BackendClient& client, std::string_view slot);

// Steps 2 to 4 of a GET that is retried: the bearer token of `slot`, then
// k_retry_attempts attempts of the request with it.
std::expected<SuccessReply, BackendError> get_with_bearer(BackendClient& client, const std::string& url,
                                                          std::string_view slot);

// Step 5: a body decoder's failure as Decode.
template <class T>
std::expected<T, BackendError> decoded(std::expected<T, std::string> value) {
  if (!value) return std::unexpected(BackendError::decode(std::move(value.error())));
  return std::move(*value);
}

}  // namespace tallowmere::backend
