// The contacts routes of the fake service: the learning events
// ("/v1/tools/remember") on the contacts base. Each accepted event is kept
// with the user it came from. Bearer tokens are checked with the auth
// family's provider when one is installed (401 otherwise); without one any
// bearer is accepted.
#pragma once

#include <chrono>
#include <memory>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "support/fake_service.h"
#include "support/routes.h"

namespace tallowmere::test {

class ContactsRoutes {
 public:
  struct Options {
    std::shared_ptr<OpenIdProvider> auth;
  };
  static std::shared_ptr<ContactsRoutes> install(FakeService& svc, Options options);

  struct LearningEvent {
    std::string user;
    nlohmann::json op;
  };
  std::vector<LearningEvent> learned() const;
  // Waits until at least n events were accepted; false at the deadline.
  bool wait_for_learned(std::size_t n, std::chrono::milliseconds deadline = std::chrono::seconds{10}) const;

  class State;
  explicit ContactsRoutes(std::shared_ptr<State> state) : state_(std::move(state)) {}

 private:
  std::shared_ptr<State> state_;
};

// The route family for install_route_families.
void install_contacts_routes(RouteWorld& world);

}  // namespace tallowmere::test
