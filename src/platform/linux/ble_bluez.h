// The Bluetooth LE central over BlueZ on the system bus (GDBus): adapters
// are org.bluez.Adapter1 objects that are powered, discovery runs with a
// service filter, devices are Device1 objects, characteristics are
// GattCharacteristic1 objects whose Value changes are the notifications.
// Without a system bus or a BlueZ on it, listing the adapters fails with
// the bus's text; a refused access says "access denied".
#pragma once

#include <memory>
#include <optional>
#include <string>

#include "platform/ble_central.h"

namespace tallowmere::platform::linux_ble {

// `bus_address`: a D-Bus address to use instead of the system bus (tests
// run BlueZ's stand-in on a private bus). The bus is reached on first use.
std::shared_ptr<BleCentral> make_bluez_central(std::optional<std::string> bus_address = std::nullopt);

}  // namespace tallowmere::platform::linux_ble
