// The account routes of the fake service: the user's assistant instance
// ("/instance/me", "/provision") on the API base, and the account settings
// ("/v1/user/settings") and feedback ("/v1/feedback") on the contacts base.
//
// Bearer tokens are checked with the auth family's provider when one is
// installed (401 otherwise); without one any bearer is accepted. The
// instance starts "created" (or, in the development service, absent: 404),
// becomes "provisioning" then "running" on the next fetches after a
// provision, and asleep instances wake on "?wake=1".
// A running instance reports this service as its connection host, where the
// chat family serves its assistant. An instance idle for
// `asleep_after` falls asleep; "POST /dev/instance/sleep" (development
// only) puts every instance to sleep at once. Settings are one document per
// user, merged key by key on POST.
#pragma once

#include <chrono>
#include <memory>
#include <optional>
#include <string_view>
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
    // The instance state of a user first seen ("created", "asleep", ...);
    // empty: none (404) until they provision.
    std::string initial_status = "created";
    // Fetches after a provision until the instance runs.
    int fetches_to_run = 2;
    // Empty: this service's own host and port, where the assistant answers.
    std::string connection_host;
    // A running instance with no request for this long is asleep.
    std::optional<std::chrono::seconds> asleep_after;
    // Serve the development controls ("/dev/instance/sleep").
    bool development = false;
  };
  static std::shared_ptr<AccountRoutes> install(FakeService& svc, Options options);

  // For the assistant host: whether the instance of the request's user is
  // running (the request counts as activity); nothing when the bearer is
  // not accepted.
  std::optional<bool> assistant_running(const RecordedRequest& request);
  // Every running instance falls asleep; how many did.
  std::size_t put_to_sleep();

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
