// Route families of the fake service. Each family (the OpenID provider, the
// instance API, chat, ...) lives in a file of its own, tests/support/
// routes_<family>.{h,cpp}, and is listed once in routes.cpp, so that the
// tests and the standalone development service serve the same routes.
//
// A test usually installs only the family it needs, through the family's own
// header (for example OpenIdProvider::install). The development service
// installs them all with install_route_families.
#pragma once

#include <memory>
#include <string_view>
#include <vector>

#include "support/fake_service.h"

namespace tallowmere::test {

class OpenIdProvider;
class AccountRoutes;
class FakeChatApi;

// What the families of one service share.
struct RouteWorld {
  FakeService* service = nullptr;
  // The standalone development service: serve pages meant for a person in
  // a browser and plausible development data.
  bool development = false;
  // Set by the auth family (installed first): other families check bearer
  // tokens with it.
  std::shared_ptr<OpenIdProvider> auth;
  // Set by the account family: the chat family's assistant host asks it
  // whether the user's instance is awake.
  std::shared_ptr<AccountRoutes> account;
  // Set by the chat family: what the service holds of each thread.
  std::shared_ptr<FakeChatApi> chat;
};

struct RouteFamily {
  std::string_view name;
  void (*install)(RouteWorld& world);
};

// Every family, in the order they are installed.
const std::vector<RouteFamily>& route_families();

// Installs every family on world.service.
void install_route_families(RouteWorld& world);

}  // namespace tallowmere::test
