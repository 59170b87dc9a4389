// The session as the UI asks about it: whether the stored slots describe a
// usable session, the user object, and the bounded silent refresh.
#pragma once

#include <chrono>
#include <memory>
#include <optional>

#include "backend/auth.h"
#include "backend/mod.h"
#include "util/json.h"

namespace tallowmere::backend {

inline constexpr std::chrono::seconds k_refresh_session_limit{12};

// An unexpired ID token, or any refresh token.
bool stored_session_state(BackendClient& client);

// {"sub", "email", "firstName"} (absent values null), or null.
json::OrderedJson user_json(const std::optional<IdTokenClaims>& user);

// ensure_fresh_tokens with a time limit on the client's clock. When the
// limit passes first the refresh is left to finish on its own and a
// warning is logged; a failed refresh is ignored.
void refresh_session(const std::shared_ptr<BackendClient>& client,
                     std::chrono::milliseconds limit = k_refresh_session_limit);

}  // namespace tallowmere::backend
