/*
 * Runs the billing commands against the service and converts every failure to the IpcError the UI
 * receives. Each command goes through run, which finds the client, calls the body and maps the
 * result. Commands without arguments pass the service function itself; most others wrap it in a
 * lambda that reads the arguments. Those lambdas may capture by reference because run calls them
 * before it returns.
 */
#include "ipc/billing.h"

#include <fmt/format.h>

#include "app/app_state.h"
#include "billing/billing.h"

namespace tallowmere::ipc::billing {
namespace {

namespace service = tallowmere::billing;
using backend::BackendError;

}  // namespace

IpcError to_ipc_error(const BackendError& error) {
  using Kind = BackendError::Kind;
  // The first text in each result is the code and the second value the HTTP status, which is left
  // out where no case supplies one.
  switch (error.kind) {
    case Kind::NotSignedIn: return {"notSignedIn", std::nullopt, "not signed in"};
    case Kind::NotConfigured: return {"notConfigured", std::nullopt, "backend not configured"};
    case Kind::Http:
      // The service's body serves as the message when there is one. A 503 without a body becomes
      // code "badResponse", status 503 and message "http 503".
      return {"badResponse", error.status, error.body ? *error.body : fmt::format("http {}", error.status)};
    case Kind::Billing:
      // The service's own code is passed on as the code, so the UI can tell one billing failure
      // from another. A code "x" with status 409 gives "x", 409 and "billing error: x".
      return {std::string(error.code), error.status, fmt::format("billing error: {}", error.code)};
    default: return {"badResponse", std::nullopt, backend::backend_error_to_string(error)};
  }
}

namespace {

// Runs one billing body on the service client; without a client nothing is
// configured to send to.
template <class Body>
Reply run(Call& call, Body&& body) {
  // Without a client the body is never called, so arguments read inside a lambda are not read
  // either.
  auto* client = call.state->backend_client.get();
  if (client == nullptr) return reject(to_ipc_error(BackendError::not_configured()));
  service::Result result = body(*client);
  if (!result) return reject(to_ipc_error(result.error()));
  return std::move(*result);
}

}  // namespace

Reply billing_status(Call& call) { return run(call, service::status); }
Reply billing_credits(Call& call) { return run(call, service::credits); }
Reply billing_plans(Call& call) { return run(call, service::plans); }
Reply billing_checkout_url(Call& call) {
  return run(call, [&](auto& client) {
    return service::checkout_url(client, call.args.string("plan"), call.args.opt_string("period"));
  });
}
Reply billing_credit_pack_url(Call& call) {
  return run(call, [&](auto& client) { return service::credit_pack_url(client, call.args.string("pack")); });
}
Reply billing_portal_url(Call& call) { return run(call, service::portal_url); }
Reply billing_reactivate(Call& call) { return run(call, service::reactivate); }
Reply billing_auto_refill_get(Call& call) { return run(call, service::auto_refill_get); }
Reply billing_auto_refill_set(Call& call) {
  // The values fill the struct by position, and the last three share one type, so swapping them
  // would still compile. They are read before run, hence even when there is no client.
  const service::AutoRefillChange change{call.args.boolean("enabled"), call.args.i64("thresholdCredits"),
                                         call.args.i64("refillCredits"), call.args.i64("monthlyLimitCents")};
  return run(call, [&](auto& client) { return service::auto_refill_set(client, change); });
}
Reply billing_referral(Call& call) { return run(call, service::referral); }
Reply billing_invite_friend(Call& call) {
  return run(call, [&](auto& client) { return service::invite_friend(client, call.args.string("email")); });
}
Reply billing_team(Call& call) { return run(call, service::team); }
Reply billing_team_invite(Call& call) {
  return run(call, [&](auto& client) { return service::team_invite(client, call.args.string("email")); });
}
Reply billing_team_remove(Call& call) {
  return run(call, [&](auto& client) { return service::team_remove(client, call.args.string("sub")); });
}
Reply billing_team_create(Call& call) { return run(call, service::team_create); }
Reply billing_team_request_join(Call& call) { return run(call, service::team_request_join); }
// Approving, denying and removing take "sub", whereas an invitation takes "email".
Reply billing_team_approve(Call& call) {
  return run(call, [&](auto& client) { return service::team_approve(client, call.args.string("sub")); });
}
Reply billing_team_deny(Call& call) {
  return run(call, [&](auto& client) { return service::team_deny(client, call.args.string("sub")); });
}
Reply billing_team_set_auto_join(Call& call) {
  return run(call, [&](auto& client) { return service::team_set_auto_join(client, call.args.boolean("enabled")); });
}

}  // namespace tallowmere::ipc::billing
