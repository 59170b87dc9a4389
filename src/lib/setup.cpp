/*
 * Start-up runs here as one pass in which later steps use what earlier ones made. The service side
 * comes before AppState because it supplies the client and the secret backend that move into the
 * state. An error from the service side or from application setup returns at once, so client logs
 * start only after both have succeeded.
 */
#include "lib/setup.h"

#include <system_error>

#include "backend/setup.h"
#include "client_logs/session.h"
#include "util/fs.h"
#include "util/json.h"
#include "util/json_optional.h"
#include "util/log.h"
#include "wearable/pairing.h"

namespace tallowmere::lib {

std::expected<void, std::string> setup_hook(shell::Shell& shell, SetupOptions options) {
  // Platform objects first: everything after may use them.
  app::PlatformObjects platform = options.make_platform ? options.make_platform() : app::PlatformObjects{};

  // A pairing left in the temporary folder by an older build.
  if (auto temp = fs::private_temp_dir()) {
    wearable::migrate_legacy_pairing(*temp / wearable::k_pairing_file, wearable::pairing_file_path());
  }

  std::shared_ptr<backend::BackendClient> client;
  if (options.make_backend) {
    auto service = options.make_backend();
    if (!service) return std::unexpected(service.error());
    // Has to happen before `platform` is moved into AppState, or the state would keep the
    // platform's own secret backend.
    platform.secret_backend = std::move(service->secret_backend);
    client = std::move(service->client);
  }

  auto state = std::make_shared<app::AppState>(std::move(platform), std::move(client));
  if (!shell.manage(state)) log::debug("tallowmere_lib", "AppState already registered; keeping it");

  if (options.app_setup) {
    if (auto done = options.app_setup(shell); !done) return std::unexpected(done.error());
  }

  if (options.client_log_dir) {
    auto logs = client_logs::init_client_logs(*options.client_log_dir);
    client_logs::set_client_log_state(logs);
    if (options.start_client_logs) options.start_client_logs(shell, client_logs::client_log_state());
  }
  return {};
}

}  // namespace tallowmere::lib
