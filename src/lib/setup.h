// The setup step: creates every long-lived object in a fixed order and
// registers AppState with the shell.
#pragma once

#include <expected>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>

#include "app/app_state.h"
#include "shell/shell.h"

namespace tallowmere::backend {
struct BackendSetup;
}

namespace tallowmere::lib {

struct SetupOptions {
  // Builds the eight platform objects (Linux or simulated).
  std::function<app::PlatformObjects()> make_platform;
  // The service side: secret store, HTTP client and BackendClient (its
  // secret object replaces the platform one). Its error aborts start-up.
  // Empty: AppState gets no service client.
  std::function<std::expected<backend::BackendSetup, std::string>()> make_backend;
  // Runs application setup after AppState is registered; may be empty.
  std::function<std::expected<void, std::string>(shell::Shell&)> app_setup;
};

// Runs the steps that exist now, in order: platform objects, the wearable
// pairing migration, the service side (secret store, HTTP client,
// BackendClient), AppState (registered with the shell; an AppState that is
// already registered stays), then application setup. Its error aborts
// start-up.
std::expected<void, std::string> setup_hook(shell::Shell& shell, SetupOptions options);

// Moves a wearable pairing left in the temporary folder to the roaming
// profile: `legacy` is <temp>/tallowmere-omi-pairing.json, `current` the
// roaming pairing file. Every failure leaves things as they were.
void migrate_legacy_pairing(const std::filesystem::path& legacy, const std::filesystem::path& current);

}  // namespace tallowmere::lib
