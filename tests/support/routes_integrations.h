// The integrations API's account routes, as the fake service serves them:
//   GET    /integrations/{provider}/status          {"connected","meta":{…},"accounts":[…]}
//   DELETE /integrations/{provider}/disconnect      204; ?account= removes one account
//   POST   /integrations/{provider}/primary         {"account_key"} -> 204 (404 for an unknown key)
//   GET    /integrations/{provider}/assigned-tasks  {"tasks":[…]}
//   POST   /integrations/{provider}/complete-task   {"id"[,"account"]} -> {"ok":true} (404 for an unknown id)
// Every route needs a bearer token. Scripted replies (FakeService::enqueue)
// take precedence; the journal records every request.
#pragma once

#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "support/fake_service.h"
#include "support/routes.h"

namespace tallowmere::test {

class FakeIntegrations {
 public:
  struct Account {
    std::string key;
    std::string label;
    bool primary = false;
  };

  static void install(const std::shared_ptr<FakeIntegrations>& fake, FakeService& service);

  void add_account(const std::string& provider, Account account);
  void add_task(const std::string& provider, nlohmann::json task);
  std::vector<Account> accounts(const std::string& provider) const;
  std::vector<nlohmann::json> tasks(const std::string& provider) const;

 private:
  Reply status(const RecordedRequest& r);
  Reply disconnect(const RecordedRequest& r);
  Reply primary(const RecordedRequest& r);
  Reply assigned(const RecordedRequest& r);
  Reply complete(const RecordedRequest& r);

  mutable std::mutex mutex_;
  std::map<std::string, std::vector<Account>, std::less<>> accounts_;
  std::map<std::string, std::vector<nlohmann::json>, std::less<>> tasks_;
};

void install_integration_routes(RouteWorld& world);

}  // namespace tallowmere::test
