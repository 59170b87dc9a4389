#include "ipc/settings.h"

#include "app/app_state.h"
#include "backend/settings.h"

namespace tallowmere::ipc::settings {

Reply get_settings(Call& call) {
  if (!call.state->backend_client) return reject("backend not configured");
  auto settings = backend::get_account_settings(*call.state->backend_client);
  if (!settings) return reject(backend::backend_error_to_string(settings.error()));
  OrderedJson out = OrderedJson::object();
  if (!*settings) {
    out["kind"] = "reset";
    return out;
  }
  out["kind"] = "settings";
  out["settings"] = backend::account_settings_json(**settings);
  return out;
}

Reply update_settings(Call& call) {
  if (!call.state->backend_client) return reject("backend not configured");
  // Copied into an object of our own: sent with its keys in byte order,
  // entries unchecked (the pages send keys this side does not know).
  Json body = Json::object();
  for (const auto& [key, value] : call.args.json("patch").items()) body[key] = value;
  auto sent = backend::patch_account_settings(*call.state->backend_client, body);
  if (!sent) return reject(backend::backend_error_to_string(sent.error()));
  return null_reply();
}

}  // namespace tallowmere::ipc::settings
