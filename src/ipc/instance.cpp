/*
 * Fetches or provisions the assistant instance and turns the result into a reply. Both commands
 * need a backend client and end in the same helper, so they report errors and success alike.
 */
#include "ipc/instance.h"

#include "app/app_state.h"
#include "backend/instance.h"

namespace tallowmere::ipc::instance {

namespace {

Reply answer(backend::BackendClient& client, std::expected<backend::InstanceInfo, backend::BackendError> info) {
  if (!info) return reject(backend::instance_command_error(info.error()));
  // Reached on success only, so a failed request leaves the remembered host as it was.
  backend::remember_connection_host(client, *info);
  return backend::instance_reply_json(*info);
}

}  // namespace

Reply instance_current(Call& call) {
  if (!call.state->backend_client) return reject("backend not configured");
  auto& client = *call.state->backend_client;
  return answer(client, backend::fetch_instance(client, call.args.opt_boolean("wake").value_or(false)));
}

Reply instance_provision(Call& call) {
  if (!call.state->backend_client) return reject("backend not configured");
  auto& client = *call.state->backend_client;
  return answer(client, backend::provision_instance(client));
}

}  // namespace tallowmere::ipc::instance
