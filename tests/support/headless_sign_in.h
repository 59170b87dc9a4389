// Signing a headless driver in against the fake service, the way a user
// does it: `login` opens the (simulated) browser, the fake provider plays
// the sign-in page, and its callback comes back as a second launch's deep
// link.
#pragma once

#include <expected>
#include <string>

#include "support/fake_service.h"
#include "support/headless_session.h"
#include "util/json.h"

namespace tallowmere::test {

// Runs the whole sign-in on `session`, whose endpoints point at `svc` (which
// must have the OpenID provider installed). Returns the answer of `login`
// (the signed-in user), or what went wrong. Lines other than the browser's
// URL that arrive meanwhile are kept in session.seen().
std::expected<json::OrderedJson, std::string> sign_in_through_driver(HeadlessSession& session,
                                                                     const FakeService& svc);

}  // namespace tallowmere::test
