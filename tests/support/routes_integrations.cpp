/*
 * Keeps accounts and tasks per provider in two maps under one mutex, so that what a test adds,
 * what the routes change and what the test reads back are the same data. The routes set up in
 * install() pass each request through one bearer check before its handler runs. The handlers look
 * providers up with operator[], so an unknown provider behaves as one with no accounts or tasks
 * rather than as an error.
 */
#include "support/routes_integrations.h"

#include <algorithm>

namespace tallowmere::test {
namespace {

using nlohmann::json;

Reply unauthorized() { return Reply::json(401, {{"error", "unauthorized"}}); }

// The label key of a provider's status document.
const char* label_key(const std::string& provider) {
  return provider == "google" || provider == "microsoft" ? "email" : "team_name";
}

}  // namespace

void FakeIntegrations::install(const std::shared_ptr<FakeIntegrations>& fake, FakeService& service) {
  // Wraps a member function as a route handler. The copied shared_ptr keeps the fake alive for as
  // long as the service holds the route.
  auto route = [fake](Reply (FakeIntegrations::*handler)(const RecordedRequest&)) {
    return [fake, handler](const RecordedRequest& r) { return r.bearer() ? ((*fake).*handler)(r) : unauthorized(); };
  };
  service.on("GET", "/integrations/{provider}/status", route(&FakeIntegrations::status));
  service.on("DELETE", "/integrations/{provider}/disconnect", route(&FakeIntegrations::disconnect));
  service.on("POST", "/integrations/{provider}/primary", route(&FakeIntegrations::primary));
  service.on("GET", "/integrations/{provider}/assigned-tasks", route(&FakeIntegrations::assigned));
  service.on("POST", "/integrations/{provider}/complete-task", route(&FakeIntegrations::complete));
}

void FakeIntegrations::add_account(const std::string& provider, Account account) {
  std::lock_guard lock(mutex_);
  // Appended as given: the primary flags of the accounts already there are left alone.
  accounts_[provider].push_back(std::move(account));
}

void FakeIntegrations::add_task(const std::string& provider, json task) {
  std::lock_guard lock(mutex_);
  tasks_[provider].push_back(std::move(task));
}

std::vector<FakeIntegrations::Account> FakeIntegrations::accounts(const std::string& provider) const {
  std::lock_guard lock(mutex_);
  auto found = accounts_.find(provider);
  return found == accounts_.end() ? std::vector<Account>{} : found->second;
}

std::vector<json> FakeIntegrations::tasks(const std::string& provider) const {
  std::lock_guard lock(mutex_);
  auto found = tasks_.find(provider);
  return found == tasks_.end() ? std::vector<json>{} : found->second;
}

Reply FakeIntegrations::status(const RecordedRequest& r) {
  const std::string provider = *r.path_param("provider");
  std::lock_guard lock(mutex_);
  const auto& list = accounts_[provider];
  json accounts = json::array();
  json meta = json::object();
  for (const auto& a : list) {
    accounts.push_back({{"account_key", a.key}, {"label", a.label}, {"primary", a.primary}});
    // The first account supplies the label until a primary one replaces it: with A plain and B
    // primary, A is written and then B. Without a primary account the first label stays.
    if (a.primary || meta.empty()) meta[label_key(provider)] = a.label;
  }
  return Reply::json(200, {{"connected", !list.empty()}, {"meta", meta}, {"accounts", accounts}});
}

Reply FakeIntegrations::disconnect(const RecordedRequest& r) {
  const std::string provider = *r.path_param("provider");
  const auto account = r.query_param("account");
  std::lock_guard lock(mutex_);
  auto& list = accounts_[provider];
  // An unknown key removes nothing and still gives 204. Removing the primary account promotes no
  // other.
  if (account) std::erase_if(list, [&](const Account& a) { return a.key == *account; });
  else list.clear();
  return Reply::empty(204);
}

Reply FakeIntegrations::primary(const RecordedRequest& r) {
  const std::string provider = *r.path_param("provider");
  const json body = r.json();
  if (!body.is_object() || !body.contains("account_key") || !body["account_key"].is_string()) {
    return Reply::json(400, {{"error", "account_key required"}});
  }
  std::lock_guard lock(mutex_);
  auto& list = accounts_[provider];
  auto it = std::find_if(list.begin(), list.end(), [&](const Account& a) { return a.key == body["account_key"]; });
  if (it == list.end()) return Reply::json(404, {{"error", "unknown_account"}});
  // Comparing addresses, not keys, leaves exactly one account primary, even if two share a key.
  for (auto& a : list) a.primary = &a == &*it;
  return Reply::empty(204);
}

Reply FakeIntegrations::assigned(const RecordedRequest& r) {
  const std::string provider = *r.path_param("provider");
  std::lock_guard lock(mutex_);
  // Completed tasks stay in the list, with their done flag set.
  return Reply::json(200, {{"tasks", tasks_[provider]}});
}

Reply FakeIntegrations::complete(const RecordedRequest& r) {
  const std::string provider = *r.path_param("provider");
  const json body = r.json();
  if (!body.is_object() || !body.contains("id")) return Reply::json(400, {{"error", "id required"}});
  std::lock_guard lock(mutex_);
  auto& list = tasks_[provider];
  // Ids are compared as JSON values, so the number 7 does not match the string "7". A task without
  // an id counts as null.
  auto it = std::find_if(list.begin(), list.end(), [&](const json& t) { return t.value("id", json()) == body["id"]; });
  if (it == list.end()) return Reply::json(404, {{"error", "no such task"}});
  (*it)["done"] = true;
  return Reply::json(200, {{"ok", true}});
}

void install_integration_routes(RouteWorld& world) {
  auto fake = std::make_shared<FakeIntegrations>();
  // Outside the development service the maps start empty, so each provider reports as not
  // connected.
  if (world.development) {
    fake->add_account("slack", {"T0DEV", "Development workspace", true});
    fake->add_task("linear", {{"id", "ENG-1"}, {"title", "Try the development service"}, {"done", false}});
  }
  FakeIntegrations::install(fake, *world.service);
}

}  // namespace tallowmere::test
