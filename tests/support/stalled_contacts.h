// A signed-in-able service whose account-settings base is a host that never
// answers: the set-up of the tests that watch calls hang while the rest of
// the program must go on. Everything but the settings lives on `svc`.
#pragma once

#include <expected>
#include <string>
#include <vector>

#include "support/fake_service.h"
#include "support/silent_host.h"
#include "support/temp_dir.h"

namespace tallowmere::test {

struct StalledContacts {
  FakeService svc;
  SilentHost silent;
  TempDir dir;

  // Starts both hosts (the service over TLS, with sign-in and a running
  // instance) and writes the endpoints file.
  std::expected<void, std::string> start();
  // The program's arguments that point it at these hosts.
  std::vector<std::string> args() const;
};

}  // namespace tallowmere::test
