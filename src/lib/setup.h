// The setup step: creates every long-lived object in a fixed order and
// registers AppState with the shell.
#pragma once

#include <expected>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "app/app_state.h"
#include "shell/shell.h"

namespace tallowmere::backend {
struct BackendSetup;
}

namespace tallowmere::client_logs {
struct ClientLogState;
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
  // The client-log folder. When given, setup ends by reloading the
  // client-log queue, learning how the previous run ended, collecting its
  // crash reports and putting the new state in the process-wide slot.
  std::optional<std::filesystem::path> client_log_dir;
  // Called with that state once it is in the slot: the crash-report
  // handlers and the uploader start here. May be empty.
  std::function<void(shell::Shell&, std::shared_ptr<client_logs::ClientLogState>)> start_client_logs;
};

// Runs the steps that exist now, in order: platform objects, the wearable
// pairing migration, the service side (secret store, HTTP client,
// BackendClient), AppState (registered with the shell; an AppState that is
// already registered stays), then application setup. Its error aborts
// start-up.
std::expected<void, std::string> setup_hook(shell::Shell& shell, SetupOptions options);

}  // namespace tallowmere::lib
