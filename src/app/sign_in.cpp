/*
 * Joins two halves of a browser sign-in that run on different threads. login parks a waiter in the
 * AppState, opens the browser and blocks on the receiving end; the callback task exchanges the URL
 * for an outcome and sends it to whichever waiter is parked by then. The slot holds the latest
 * login, so an earlier one is woken by losing its waiter.
 */
#include "app/sign_in.h"

#include <fmt/format.h>

#include "app/app_state.h"
#include "backend/session.h"
#include "backend/sign_in.h"
#include "ipc/dispatcher.h"
#include "ipc/events.h"
#include "platform/launcher.h"
#include "shell/shell.h"
#include "util/log.h"
#include "util/text.h"

namespace tallowmere::app {

namespace {
constexpr std::string_view k_target = "auth";
}  // namespace

std::expected<void, std::string> shell_open(std::string_view url) {
  // Trimming is only for the test; the launcher gets the URL as it was passed.
  if (trim_white_space(url).empty()) return std::unexpected(std::string("empty url"));
  auto opened = platform::launcher()->open(url);
  if (!opened) return std::unexpected(fmt::format("ShellExecuteW failed ({}) for {}", opened.error().code, url));
  return {};
}

// Blocks the calling thread until an outcome, a newer login or the deadline. state.backend_client
// must be set, since it is dereferenced unchecked.
std::expected<json::OrderedJson, std::string> login(AppState& state, bool native) {
  backend::BackendClient& client = *state.backend_client;
  backend::check_scheme_registration(client.config);

  auto url = backend::start_login(client, native);
  if (!url) {
    const std::string error = backend::backend_error_to_string(url.error());
    log::warn(k_target, "sign-in: start_login failed", {{"error", error}});
    return std::unexpected(error);
  }
  log::info(k_target, "sign-in: opening hosted auth page in system browser");

  // Parking ours drops the waiter of any earlier login, which then ends as
  // superseded.
  auto [waiter, receiver] = backend::make_login_channel();
  // Ownership moves into the slot on the next line; this pointer only identifies our waiter to
  // take_if, so that giving up does not remove a newer login's waiter.
  const backend::LoginWaiter* ours = waiter.get();
  state.pending_login.park(std::move(waiter));

  // The waiter is parked before the browser opens, so even a very quick callback finds it.
  if (auto opened = shell_open(*url); !opened) {
    state.pending_login.take_if(ours);
    log::warn(k_target, "sign-in: failed to open system browser", {{"error", opened.error()}});
    return std::unexpected(fmt::format("couldn't open the browser for sign-in: {}", opened.error()));
  }

  const auto deadline = client.clock->instant() + std::chrono::seconds(backend::k_sign_in_timeout_s);
  std::optional<backend::LoginOutcome> outcome;
  switch (receiver.wait_until(*client.clock, deadline, outcome)) {
    case backend::LoginWait::Value: break;
    // Our waiter has already left the slot, so unlike the timeout there is nothing to take back.
    case backend::LoginWait::Closed:
      log::info(k_target, "sign-in: superseded by a newer attempt");
      return std::unexpected(std::string("sign-in was superseded by a newer attempt"));
    case backend::LoginWait::TimedOut:
      state.pending_login.take_if(ours);
      log::warn(k_target, "sign-in: timed out waiting for the browser callback",
                {{"timeout_secs", backend::k_sign_in_timeout_s}});
      return std::unexpected(std::string("sign-in timed out — finish signing in in the browser, then try again"));
  }
  // The outer optional is filled once the wait returned Value; this tests the expected inside it.
  // A success may still hold no user, which is passed on to user_json.
  if (!*outcome) {
    log::warn(k_target, "sign-in: callback exchange failed", {{"error", outcome->error()}});
    return std::unexpected(outcome->error());
  }
  log::info(k_target, "sign-in: browser round-trip completed", {{"signed_in", outcome->value().has_value()}});
  return backend::user_json(outcome->value());
}

void emit_account_changed(shell::Shell& shell, const std::optional<std::string>& account_id) {
  const json::Json payload = account_id ? json::Json(*account_id) : json::Json(nullptr);
  (void)ipc::emit_event(shell, ipc::events::k_account_changed, payload);
}

void oauth_callback_task(shell::Shell& shell, const std::string& url) {
  auto state = shell.app_state();
  if (!state || !state->backend_client) {
    log::warn(k_target, "OAuth callback: token exchange failed", {{"error", "backend not configured"}});
    return;
  }
  backend::LoginOutcome outcome = backend::exchange_oauth_callback(
      *state->backend_client, url,
      [&shell](const std::optional<std::string>& account) { emit_account_changed(shell, account); });
  if (outcome) {
    log::info(k_target, "OAuth callback: token exchange succeeded", {{"signed_in", outcome->has_value()}});
  } else {
    log::warn(k_target, "OAuth callback: token exchange failed", {{"error", outcome.error()}});
  }
  // Taken only after the exchange, so a login parked while it ran receives this outcome. With no
  // waiter the exchange still stands and its account change has been announced.
  auto waiter = state->pending_login.take();
  if (!waiter) {
    log::debug(k_target, "OAuth callback: no login waiter parked");
    return;
  }
  waiter->send(std::move(outcome));
}

// The task owns its copy of the URL but only refers to the shell, which must outlive it.
void start_oauth_callback_task(shell::Shell& shell, std::string url) {
  ipc::async_runtime().spawn([&shell, url = std::move(url)] { oauth_callback_task(shell, url); });
}

}  // namespace tallowmere::app
