// The chat API's password vault, as the fake service serves it:
//   GET  /chat/vault         {"sites":[{"site","username","updated_at"}]}
//   GET  /chat/vault/audit   {"entries":[{"site","action","source","outcome","at"}]}
//   POST /chat/vault         {"site","username","password"[,"totp_secret"]} -> {"ok":true}
//   POST /chat/vault/delete  {"site"} -> {"ok":true} (404 for an unknown site)
// Every route needs a bearer token. Install after the chat API's routes,
// whose catch-all these take precedence over. Scripted replies
// (FakeService::enqueue) take precedence; the journal records every request.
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

class FakeVault {
 public:
  struct Login {
    std::string username;
    std::string password;
    std::string totp_secret;
  };
  static void install(const std::shared_ptr<FakeVault>& fake, FakeService& service);
  std::map<std::string, Login> logins() const;

 private:
  mutable std::mutex mutex_;
  std::map<std::string, Login> logins_;
  std::vector<nlohmann::json> audit_;
  int clock_ = 0;
};

void install_vault_routes(RouteWorld& world);

}  // namespace tallowmere::test
