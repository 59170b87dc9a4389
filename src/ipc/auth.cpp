/*
 * Answers the sign-in and session commands from the service client and its token store. Without a
 * client, the two commands that sign in reject, while the others answer null or signed out.
 * Completing OAuth and logging out can also announce an account change to the shell.
 */
#include "ipc/auth.h"

#include "app/app_state.h"
#include "app/sign_in.h"
#include "backend/auth.h"
#include "backend/session.h"
#include "backend/sign_in.h"

namespace tallowmere::ipc::auth {

namespace {

// The service client is built by setup; a state without one cannot sign in.
backend::BackendClient* client_of(Call& call) { return call.state ? call.state->backend_client.get() : nullptr; }

Reply no_client() { return reject("backend not configured"); }

}  // namespace

Reply login(Call& call) {
  if (!client_of(call)) return no_client();
  auto user = app::login(*call.state, call.args.opt_boolean("native").value_or(false));
  if (!user) return reject(std::move(user.error()));
  return std::move(*user);
}

Reply complete_oauth(Call& call) {
  auto* client = client_of(call);
  if (!client) return no_client();
  shell::Shell& shell = call.shell;
  // The announcement is handed over as a callback, so the exchange decides when it is made and
  // with which account.
  auto outcome = backend::exchange_oauth_callback(
      *client, call.args.string("callbackUrl"),
      [&shell](const std::optional<std::string>& account) { app::emit_account_changed(shell, account); });
  if (!outcome) return reject(std::move(outcome.error()));
  return backend::user_json(*outcome);
}

Reply logout(Call& call) {
  auto* client = client_of(call);
  if (!client) return null_reply();
  auto cleared = backend::clear_stored_tokens(*client);
  // The change is announced only if clearing succeeded and returned true. The reply is null in
  // either case.
  if (cleared && *cleared) app::emit_account_changed(call.shell, std::nullopt);
  return null_reply();
}

Reply current_user(Call& call) {
  auto* client = client_of(call);
  if (!client) return null_reply();
  // Unlike is_signed_in, this reads the stored claims without refreshing the session first.
  return backend::user_json(backend::id_token_claims(*client->store));
}

Reply is_signed_in(Call& call) {
  if (!client_of(call)) {
    OrderedJson out = OrderedJson::object();
    out["signedIn"] = false;
    out["user"] = nullptr;
    return out;
  }
  const auto& client = call.state->backend_client;
  // The refresh must come before the two reads below, so that the state and the user reflect its
  // outcome. It takes the smart pointer itself, which is why client_of is not used here.
  backend::refresh_session(client);
  OrderedJson out = OrderedJson::object();
  out["signedIn"] = backend::stored_session_state(*client);
  out["user"] = backend::user_json(backend::id_token_claims(*client->store));
  return out;
}

Reply account_id(Call& call) {
  auto* client = client_of(call);
  if (!client) return null_reply();
  auto id = backend::read_secret(*client->store, "account_id");
  if (!id) return null_reply();
  return OrderedJson(std::move(*id));
}

}  // namespace tallowmere::ipc::auth
