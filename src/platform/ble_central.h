// A Bluetooth LE central as the wearable link uses it: adapters that scan
// with a service filter and know devices; devices that connect, expose
// their characteristics, read and notify. Linux's comes over BlueZ; the
// simulated one serves tests and the headless driver. Errors are texts.
#pragma once

#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace tallowmere::platform {

struct BleCharacteristic {
  std::string uuid;          // hyphenated lower case
  std::string service_uuid;  // hyphenated lower case
  std::uint32_t properties = 0;
  bool operator==(const BleCharacteristic&) const = default;
};

struct BleAdvertisement {
  std::optional<std::string> name;
  std::optional<std::int16_t> rssi;
};

struct BleNotification {
  std::string uuid;
  std::vector<std::uint8_t> value;
};

class BleDevice {
 public:
  virtual ~BleDevice() = default;
  // The Bluetooth address, "AA:BB:CC:DD:EE:FF".
  virtual std::string id() const = 0;
  virtual std::expected<void, std::string> connect() = 0;
  virtual std::expected<void, std::string> discover_services() = 0;
  virtual std::optional<BleAdvertisement> properties() = 0;
  // Sorted by UUID, then service UUID.
  virtual std::vector<BleCharacteristic> characteristics() = 0;
  virtual std::expected<std::vector<std::uint8_t>, std::string> read(const BleCharacteristic& characteristic) = 0;
  virtual std::expected<void, std::string> subscribe(const BleCharacteristic& characteristic) = 0;
  // The device's notifications, each handed to `on_item` in order, on a
  // thread of the central's; `on_end` once when the stream closes.
  virtual std::expected<void, std::string> open_notifications(std::function<void(BleNotification)> on_item,
                                                              std::function<void()> on_end) = 0;
  virtual std::expected<bool, std::string> is_connected() = 0;
  virtual std::expected<void, std::string> disconnect() = 0;
};

class BleAdapter {
 public:
  virtual ~BleAdapter() = default;
  // Reports the id of every device found that offers one of `services`.
  virtual std::expected<void, std::string> start_scan(std::vector<std::string> services,
                                                      std::function<void(std::string id)> on_discovered) = 0;
  virtual std::expected<void, std::string> stop_scan() = 0;
  virtual std::expected<std::shared_ptr<BleDevice>, std::string> device(std::string_view id) = 0;
  virtual std::expected<std::vector<std::shared_ptr<BleDevice>>, std::string> known_devices() = 0;
};

class BleCentral {
 public:
  virtual ~BleCentral() = default;
  virtual std::expected<std::vector<std::shared_ptr<BleAdapter>>, std::string> adapters() = 0;
};

}  // namespace tallowmere::platform
