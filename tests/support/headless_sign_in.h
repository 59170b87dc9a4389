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

#include <memory>
#include <vector>

#include <gtest/gtest.h>

#include "support/temp_dir.h"

namespace tallowmere::test {

class OpenIdProvider;

// A test whose headless driver is signed in against a fake service over
// TLS, with the OpenID provider installed. A test adds its route families in
// install_routes (`provider` is there by then) and the host names the
// service's certificate must also cover in extra_dns_names. The driver and
// the service stop before the test's own members go, so no request reaches
// a route family that is already gone.
class HeadlessSignedIn : public ::testing::Test {
 protected:
  void SetUp() override;
  void TearDown() override;
  virtual void install_routes() {}
  virtual std::vector<std::string> extra_dns_names() const { return {}; }
  virtual ChildProcess::Env session_env() const { return {}; }

  // The answer's "ok" as JSON text, or its "err" text; the other shape
  // fails the test and reads as "".
  static std::string ok(const json::OrderedJson& answer);
  static std::string err(const json::OrderedJson& answer);

  FakeService svc;
  std::shared_ptr<OpenIdProvider> provider;
  TempDir files;
  std::unique_ptr<HeadlessSession> session;
};

}  // namespace tallowmere::test
