// The service side of the start-up setup step: the secret store and its
// migrations, the one HTTP client and the BackendClient, in the order the
// later steps rely on.
#pragma once

#include <expected>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "backend/config.h"
#include "backend/mod.h"
#include "backend/secret_store.h"

namespace tallowmere::backend {

struct BackendSetup {
  // The application state's secret platform object (unscoped, over the
  // same map as the client's scoped store).
  std::shared_ptr<platform::SecretBackend> secret_backend;
  std::shared_ptr<BackendClient> client;
};

struct BackendSetupOptions {
  BackendConfig config;
  // Trusted besides the system store (tests and the development service).
  std::optional<std::filesystem::path> extra_ca_file;
  // The HTTP client's connect-to mappings (a test run's Google stand-ins).
  std::vector<std::string> connect_to;
  // The program's secrets.bin unless a test or the headless driver gives
  // another.
  std::shared_ptr<SecretFile> secret_file;
  // The plain token file of older versions; the default location unless
  // given.
  std::optional<std::filesystem::path> legacy_token_file;
  std::shared_ptr<Clock> clock;
  std::shared_ptr<Rng> rng;
};

// Opens the secret store scoped by the client id, adopts unscoped legacy
// slots, builds the HTTP client and the BackendClient, imports a legacy
// tokens.json and brings account_id in line with the ID token. Fails only
// when the HTTP client cannot be built (an unreadable extra CA file).
std::expected<BackendSetup, std::string> setup_backend(BackendSetupOptions options);

}  // namespace tallowmere::backend
