// The billing API of the fake service, on the billing base: every
// "/billing/..." path of the program with plausible replies for one
// account on a trial (bearer required, else 401). Tests script the cases
// they check with FakeService::enqueue; the development service uses these
// so that the plan and billing page has something to show.
#pragma once

#include "support/fake_service.h"
#include "support/routes.h"

namespace tallowmere::test {

void install_billing_routes(FakeService& service);
void install_billing_routes(RouteWorld& world);

}  // namespace tallowmere::test
