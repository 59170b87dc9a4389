// The program's Bluetooth LE central for the wearable: it finds the
// wearable by its audio service, connects to it, subscribes to its audio,
// button and battery, reads the battery every 2 s to notice that the device
// has gone, remembers the device it connected to, and connects to that one
// again by itself. Everything it learns goes out as BleEvent values through
// one event sink.
#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "platform/ble_central.h"
#include "platform/error.h"
#include "util/json.h"
#include "wearable/coordinator.h"
#include "wearable/gatt.h"

namespace tallowmere::wearable {

// One wearable as the UI sees it: {"id", "name", "rssi"}.
struct DiscoveredPeripheral {
  std::string id;
  std::optional<std::string> name;
  std::optional<std::int16_t> rssi;
  json::OrderedJson to_json() const;
  bool operator==(const DiscoveredPeripheral&) const = default;
};

// What the wearable commands ask of the link. scan, stop_scan, connect and
// disconnect start their work and return at once; the work's failures only
// reach the log.
class BleBackend {
 public:
  using DiscoveryCallback = std::function<void(const DiscoveredPeripheral&)>;
  using EventSink = std::function<void(BleEvent)>;
  virtual ~BleBackend() = default;

  virtual std::expected<void, platform::PlatformError> scan(DiscoveryCallback callback) = 0;
  virtual std::expected<void, platform::PlatformError> stop_scan() = 0;
  virtual std::expected<void, platform::PlatformError> connect(std::string id) = 0;
  virtual std::expected<void, platform::PlatformError> disconnect() = 0;
  virtual std::expected<void, platform::PlatformError> set_event_sink(EventSink sink) = 0;
  // The last level read or notified; nothing while another task holds the
  // link's state.
  virtual std::optional<std::uint8_t> battery() = 0;
  virtual std::optional<DiscoveredPeripheral> paired() = 0;
};

// "ready", "poweredOff" or "unauthorized", from a listing of the adapters.
std::string classify_adapter_state(const std::expected<std::size_t, std::string>& adapters);

struct LinkTasks {
  // Runs a task on the asynchronous runtime.
  std::function<void(std::function<void()>)> spawn;
  // Runs a task after a delay.
  DelayTimer after;
};

class OmiBleLink final : public BleBackend {
 public:
  OmiBleLink(std::shared_ptr<platform::BleCentral> central, LinkTasks tasks, std::filesystem::path pairing_path);
  ~OmiBleLink() override;

  std::expected<void, platform::PlatformError> scan(DiscoveryCallback callback) override;
  std::expected<void, platform::PlatformError> stop_scan() override;
  std::expected<void, platform::PlatformError> connect(std::string id) override;
  std::expected<void, platform::PlatformError> disconnect() override;
  std::expected<void, platform::PlatformError> set_event_sink(EventSink sink) override;
  std::optional<std::uint8_t> battery() override;
  std::optional<DiscoveredPeripheral> paired() override;

  // How many adapters the radio lists (adapter_state reads it).
  std::expected<std::size_t, std::string> adapter_count();
  // Start-up: connects to the paired device, if there is one.
  void startup_reconnect();

  struct Impl;

 private:
  std::shared_ptr<Impl> impl_;
};

}  // namespace tallowmere::wearable
