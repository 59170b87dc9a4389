// The account routes of the fake service: the user's assistant instance
// ("/instance/me", "/provision") on the API base, and the account settings
// ("/v1/user/settings") and feedback ("/v1/feedback") on the contacts base.
//
// Bearer tokens are checked with the auth family's provider when one is
// installed (401 otherwise); without one any bearer is accepted. The
// instance starts "created", becomes "provisioning" then "running" on the
// next fetches after a provision, and asleep instances wake on
// "?wake=1". Settings are one document per user, merged key by key on POST.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "support/fake_service.h"
#include "support/routes.h"

namespace tallowmere::test {

class AccountRoutes {
 public:
  struct Options {
    // The provider that issued the tokens; null accepts any bearer.
    std::shared_ptr<OpenIdProvider> auth;
    // The instance state of a user first seen ("created", "asleep", ...).
    std::string initial_status = "created";
    std::string connection_host = "127.0.0.1";
  };
  static std::shared_ptr<AccountRoutes> install(FakeService& svc, Options options);

  // Feedback reports received so far (their JSON bodies).
  std::vector<nlohmann::json> feedback() const;

  class State;
  explicit AccountRoutes(std::shared_ptr<State> state) : state_(std::move(state)) {}

 private:
  std::shared_ptr<State> state_;
};

// The route family for install_route_families.
void install_account_routes(RouteWorld& world);

}  // namespace tallowmere::test
