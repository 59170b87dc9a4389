/*
 * Drives the wearable through the BLE backend held in the app state. Scanning, connecting and
 * disconnecting reject with the backend's error text or reply null, and scan results arrive
 * separately as events. A missing paired device or battery level is a null reply, not an error.
 */
#include "ipc/ble.h"

#include "app/app_state.h"
#include "ipc/events.h"
#include "shell/shell.h"

namespace tallowmere::ipc::ble {

Reply scan(Call& call) {
  // Each wearable found goes to the windows; a failed emit is dropped.
  auto* shell = &call.shell;
  // The callback can outlive this call, so it holds a raw shell pointer plus a lifetime token. The
  // pointer is used only while the token can be locked; otherwise the find is dropped.
  auto alive = shell->lifetime();
  auto started = call.state->ble_backend->scan([shell, alive](const wearable::DiscoveredPeripheral& found) {
    if (auto live = alive.lock()) (void)emit_event(*shell, events::k_ble_discover, found.to_json());
  });
  if (!started) return reject(started.error().to_string());
  return null_reply();
}

Reply stop_scan(Call& call) {
  if (auto stopped = call.state->ble_backend->stop_scan(); !stopped) return reject(stopped.error().to_string());
  return null_reply();
}

Reply connect(Call& call) {
  if (auto started = call.state->ble_backend->connect(call.args.string("peripheralId")); !started) {
    return reject(started.error().to_string());
  }
  return null_reply();
}

Reply disconnect(Call& call) {
  if (auto started = call.state->ble_backend->disconnect(); !started) return reject(started.error().to_string());
  return null_reply();
}

Reply paired(Call& call) {
  auto device = call.state->ble_backend->paired();
  if (!device) return null_reply();
  return device->to_json();
}

Reply battery(Call& call) {
  auto level = call.state->ble_backend->battery();
  if (!level) return null_reply();
  return OrderedJson(*level);
}

Reply adapter_state(Call& call) {
  // Starting from an error lets a missing state or backend be classified like a failed listing, so
  // this command replies with a state and does not reject.
  std::expected<std::size_t, std::string> listing = std::unexpected(std::string("no bluetooth"));
  auto state = call.shell.app_state();
  if (state && state->ble_backend) listing = state->ble_backend->adapter_count();
  return OrderedJson(wearable::classify_adapter_state(listing));
}

}  // namespace tallowmere::ipc::ble
