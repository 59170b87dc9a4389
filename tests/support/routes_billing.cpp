/*
 * Answers the "/billing/..." requests of the fake service with canned JSON for a single trial
 * account. Each route goes through signed_in, which turns away a request without a bearer before
 * its answer function runs. The handlers whose answers can change between requests read or write
 * one Account, shared between them and guarded by its mutex. A POST therefore has a visible effect
 * only where a later GET reads that account: creating a team fills in the team reply, and the
 * auto-join switch shows up in the same place.
 */
#include "support/routes_billing.h"

#include <memory>
#include <mutex>

namespace tallowmere::test {
namespace {

using nlohmann::json;

// State that outlives a single request. The handlers that need it each hold a shared_ptr copy, so
// it lives as long as they do. Take the mutex before touching a flag.
struct Account {
  std::mutex mutex;
  bool auto_refill = false;
  bool auto_join = false;
  bool team = false;
};

Reply unauthorized() { return Reply::json(401, {{"error", "unauthorized"}}); }

// Every route checks the bearer the same way before it answers.
Handler signed_in(std::function<Reply(const RecordedRequest&)> answer) {
  // answer is moved into the returned handler, which owns it from then on and needs nothing from
  // the caller's scope.
  return [answer = std::move(answer)](const RecordedRequest& request) {
    // Only the presence of a bearer counts here; the token is not compared with anything.
    if (!request.bearer()) return unauthorized();
    return answer(request);
  };
}

}  // namespace

void install_billing_routes(FakeService& svc) {
  // Each call makes its own account, so two services never share flags, and both start without a
  // team.
  auto account = std::make_shared<Account>();
  svc.on("GET", "/billing/status", signed_in([](const RecordedRequest&) {
           return Reply::json(200, {{"status", "trialing"}, {"active", true}, {"current_period_end", "2027-01-01"}});
         }));
  svc.on("POST", "/billing/reactivate", signed_in([](const RecordedRequest&) { return Reply::empty(204); }));
  svc.on("GET", "/billing/credits", signed_in([](const RecordedRequest&) {
           return Reply::json(200, {{"balance_credits", 750}, {"granted_credits", 1000}, {"plan_id", "trial"},
                                    {"trial", true}, {"trial_ends_at", "2027-01-01"}});
         }));
  svc.on("GET", "/billing/plans", signed_in([](const RecordedRequest&) {
           // The brace depth decides the JSON shape: "packs" and "models" are arrays holding one
           // object, while "trial" and "referral" are plain objects. Dropping a level would turn
           // the one into the other.
           return Reply::json(
               200, {{"plans",
                      {{{"id", "pro"}, {"name", "Pro"}, {"priceUsd", 20}, {"annualPriceUsd", 200},
                        {"monthlyCredits", 2000}, {"features", {"Voice turns", "Scheduled jobs"}}},
                       {{"id", "team"}, {"name", "Team"}, {"priceUsd", 40}, {"monthlyCredits", 5000},
                        {"seats", 5}}}},
                     {"models",
                      {{{"id", "fast"}, {"displayName", "Fast"}, {"description", "Quick answers"},
                        {"ratesUsdPerMTok", {{"input", 0.5}, {"output", 1.5}}}}}},
                     {"trial", {{"credits", 1000}, {"days", 14}}},
                     {"packs", {{{"id", "small"}, {"name", "500 credits"}, {"credits", 500}, {"priceUsd", 5}}}},
                     {"referral", {{"boostCredits", 250}}}});
         }));
  for (const char* path : {"/billing/checkout", "/billing/portal", "/billing/credit-pack"}) {
    // One handler serves all three paths and appends the request's own path to the URL, so a test
    // can tell from the reply which page was asked for.
    svc.on("POST", path, signed_in([](const RecordedRequest& request) {
             return Reply::json(200, {{"url", "https://billing.invalid/development" + request.path}});
           }));
  }
  svc.on("GET", "/billing/auto-refill", signed_in([account](const RecordedRequest&) {
           std::lock_guard lock(account->mutex);
           return Reply::json(200, {{"enabled", account->auto_refill}, {"has_payment_method", false}});
         }));
  // Refusing agrees with has_payment_method being false in the GET above, and it leaves "enabled"
  // at its initial false.
  svc.on("POST", "/billing/auto-refill", signed_in([](const RecordedRequest&) {
           return Reply::json(409, {{"error", "no_payment_method"}});
         }));
  svc.on("GET", "/billing/referral", signed_in([](const RecordedRequest&) {
           return Reply::json(200, {{"code", "DEV123"}, {"link", "https://kelu.invalid/r/DEV123"}, {"referees", json::array()}});
         }));
  svc.on("POST", "/billing/referral/invite", signed_in([](const RecordedRequest&) {
           return Reply::json(200, {{"invite_link", "https://kelu.invalid/r/DEV123"}});
         }));
  svc.on("GET", "/billing/team", signed_in([account](const RecordedRequest&) {
           std::lock_guard lock(account->mutex);
           // Without a team the reply is still 200, with an empty object, so a caller has to look
           // for "org" rather than at the status.
           if (!account->team) return Reply::json(200, json::object());
           return Reply::json(200, {{"org", {{"plan_id", "team"}, {"seats", 5}, {"status", "active"}}},
                                    {"members", {{{"cognito_sub", "dev-user"}, {"email", "dev@example.com"},
                                                  {"role", "admin"}, {"usage_credits", 120}}}},
                                    {"is_admin", true},
                                    {"auto_join", account->auto_join}});
         }));
  svc.on("POST", "/billing/team/create", signed_in([account](const RecordedRequest&) {
           std::lock_guard lock(account->mutex);
           account->team = true;
           return Reply::empty(204);
         }));
  svc.on("POST", "/billing/team/auto-join", signed_in([account](const RecordedRequest& request) {
           std::lock_guard lock(account->mutex);
           // A body without "enabled" switches auto-join off. The flag is kept even before a team
           // exists, but it shows only once one does.
           account->auto_join = request.json().value("enabled", false);
           return Reply::empty(204);
         }));
  svc.on("POST", "/billing/team/invite", signed_in([](const RecordedRequest&) {
           return Reply::json(200, {{"invite_link", "https://kelu.invalid/join/dev"}, {"token", "dev-invite"}});
         }));
  svc.on("POST", "/billing/team/request-join",
         signed_in([](const RecordedRequest&) { return Reply::json(200, {{"status", "pending"}}); }));
  // These acknowledge with 204 and change nothing: the member list in the team reply stays the
  // same.
  for (const char* path : {"/billing/team/remove", "/billing/team/requests/approve", "/billing/team/requests/deny"}) {
    svc.on("POST", path, signed_in([](const RecordedRequest&) { return Reply::empty(204); }));
  }
}

void install_billing_routes(RouteWorld& world) { install_billing_routes(*world.service); }

}  // namespace tallowmere::test
