#include "app/client_logs.h"

#include "app/app_state.h"
#include "backend/client_logs.h"
#include "build_endpoints.h"
#include "client_logs/crash.h"
#include "client_logs/session.h"
#include "ipc/dispatcher.h"
#include "ipc/system.h"

namespace tallowmere::app {

void start_client_logs(shell::Shell& shell, std::shared_ptr<client_logs::ClientLogState> state) {
  if (!state) return;
  client_logs::install_crash_handlers(state->dir / client_logs::k_logs_folder);
  backend::ClientLogUploadInfo info{std::string(build::k_app_version), ipc::system::os_version()};
  // The task keeps its own reference to the service client, never AppState
  // or the shell, so it stays valid however the process ends.
  auto app = shell.app_state();
  std::shared_ptr<backend::BackendClient> backend_client = app ? app->backend_client : nullptr;
  auto client = [backend_client] { return backend_client; };
  // Its own thread: the loop runs for the life of the process and must not
  // hold a worker of the pool.
  ipc::async_runtime().spawn_blocking("tallowmere-client-logs", [state, client, info] {
    backend::client_log_upload_loop(state, client, info);
  });
}

}  // namespace tallowmere::app
