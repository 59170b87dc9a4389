// The application side of browser sign-in: the waiting `login`, the
// background task that completes a sign-in from a callback URL, and the
// account-changed broadcast.
#pragma once

#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "util/json.h"

namespace tallowmere::shell {
class Shell;
}

namespace tallowmere::app {

class AppState;

// Opens the sign-in page and waits (up to 300 s on the client's clock) for
// the callback task to hand over the outcome. Resolves with the user object
// or null; fails with the texts of the sign-in flow ("sign-in was superseded
// by a newer attempt", "sign-in timed out — …", "oauth: …", ...).
std::expected<json::OrderedJson, std::string> login(AppState& state, bool native);

// Completes a sign-in from `url` and hands the outcome to the parked login
// waiter, if any. Blocks for the code exchange.
void oauth_callback_task(shell::Shell& shell, const std::string& url);

// Runs oauth_callback_task detached on the asynchronous runtime.
void start_oauth_callback_task(shell::Shell& shell, std::string url);

// "tallowmere://account-changed" with the account id, or null. The result
// is the shell's; callers drop a failure.
void emit_account_changed(shell::Shell& shell, const std::optional<std::string>& account_id);

// Opens `url` with the desktop's handler: "empty url" for a blank one,
// "ShellExecuteW failed ({code}) for {url}" when the launcher refuses.
std::expected<void, std::string> shell_open(std::string_view url);

}  // namespace tallowmere::app
