// A BackendClient pointed at the fake service over HTTPS, with an in-memory
// token store and a virtual clock, and a way to run command bodies against
// an AppState that holds it.
#pragma once

#include <gtest/gtest.h>

#include <memory>
#include <optional>
#include <string>

#include "app/app_state.h"
#include "backend/auth.h"
#include "backend/mod.h"
#include "ipc/command.h"
#include "platform/secret.h"
#include "platform/sim/sim.h"
#include "shell/headless/headless_shell.h"
#include "support/fake_service.h"
#include "util/clock.h"
#include "util/json.h"

namespace tallowmere::test {

// "h.<payload>.s" with the payload as base64url without padding.
std::string make_jwt(const nlohmann::json& claims);

class AccountFixture : public ::testing::Test {
 protected:
  void SetUp() override;

  // Config of the client; every base on the fake service.
  backend::BackendConfig config() const;
  // Builds (again) the client over `store` with `cfg`.
  void rebuild(backend::BackendConfig cfg);

  // A full, fresh token set for `sub` (ID token with e-mail and names).
  void sign_in(std::string sub = "user-1", std::optional<std::string> email = "ann@example.com");

  // Runs a command body on this thread, as the dispatcher would after its
  // argument checks; argument errors come back as the rejection.
  ipc::Reply invoke(std::string_view name, nlohmann::json args = nlohmann::json::object());
  // The rejection text of a reply that must fail.
  static std::string rejection_text(const ipc::Reply& reply);

  FakeService svc;
  std::shared_ptr<platform::sim::SimSecretBackend> store = std::make_shared<platform::sim::SimSecretBackend>();
  std::shared_ptr<VirtualClock> clock = std::make_shared<VirtualClock>();
  std::shared_ptr<backend::HttpClient> http;
  std::shared_ptr<backend::BackendClient> client;
  shell::HeadlessShell shell;
  std::shared_ptr<app::AppState> state;
};

}  // namespace tallowmere::test
