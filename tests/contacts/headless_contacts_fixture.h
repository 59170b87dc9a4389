// The headless contacts tests' shared ground: a signed-in driver and the
// contacts routes of the fake service.
#pragma once

#include <memory>

#include "support/headless_sign_in.h"
#include "support/routes_auth.h"
#include "support/routes_contacts.h"

namespace tallowmere::test {

class HeadlessContactsBase : public HeadlessSignedIn {
 protected:
  void install_routes() override { routes = ContactsRoutes::install(svc, {.auth = provider}); }

  std::shared_ptr<ContactsRoutes> routes;
};

}  // namespace tallowmere::test
