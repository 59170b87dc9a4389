// A simulated Bluetooth LE radio with wearables on it, for tests and the
// headless driver: devices appear, their button is pressed, they stream a
// WAV file as Opus notifications at real time, and their link drops.
// Notifications reach the central's listener on one delivery thread per
// device, in order, as a real radio's would.
#pragma once

#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "platform/ble_central.h"
#include "util/json.h"

namespace tallowmere::platform::sim {

class SimBleDevice;

class SimBleCentral final : public BleCentral, public std::enable_shared_from_this<SimBleCentral> {
 public:
  SimBleCentral();
  ~SimBleCentral() override;

  // --- Scripting ---
  // A wearable comes into range (again): its audio service is advertised,
  // its codec is Opus, its battery `battery`.
  void add_device(const std::string& id, std::optional<std::string> name, std::uint8_t battery);
  // Presses the device's button (one Tap).
  std::expected<void, std::string> press_button(const std::string& id);
  // Streams a 16 kHz mono WAV as Opus packets, 20 ms each, at real time.
  std::expected<void, std::string> stream_audio(const std::string& id, const std::filesystem::path& wav);
  // The link drops: the device stops answering until it is connected again.
  std::expected<void, std::string> drop(const std::string& id);
  // No adapter at all, or an adapter the user may not use.
  void set_powered_off(bool off);
  void set_unauthorized(bool unauthorized);

  // --- BleCentral ---
  std::expected<std::vector<std::shared_ptr<BleAdapter>>, std::string> adapters() override;

  // The adapter's side.
  std::expected<void, std::string> start_scan(std::function<void(std::string)> on_discovered);
  void stop_scan();
  std::shared_ptr<SimBleDevice> find(std::string_view id);
  std::vector<std::shared_ptr<SimBleDevice>> devices();

 private:
  std::mutex mutex_;
  std::map<std::string, std::shared_ptr<SimBleDevice>, std::less<>> devices_;
  std::function<void(std::string)> on_discovered_;
  bool powered_off_ = false;
  bool unauthorized_ = false;
};

// What a wearable notifies on its audio characteristic to stream `samples`
// (16 kHz mono): one Opus packet per 20 ms, each split into notifications
// of at most 160 bytes behind the 3-byte header (the packet id, counting
// from `first_id`, little-endian, then a 0), and one packet of silence past
// the end. Empty if the encoder cannot be made.
std::vector<std::vector<std::vector<std::uint8_t>>> opus_notifications(std::span<const float> samples,
                                                                       std::uint16_t first_id);

// The "ble" family of {"sim":…} lines of the headless driver:
// {"sim":"ble","device":ID,"name":…,"battery":N}, {"sim":"ble_button","device":ID},
// {"sim":"ble_audio","device":ID,"wav":PATH}, {"sim":"ble_drop","device":ID}.
// Error: what was wrong with the line.
// Whether `kind` is one of them.
bool is_ble_line(std::string_view kind);
std::expected<void, std::string> handle_ble_line(SimBleCentral& central, const json::OrderedJson& line);

}  // namespace tallowmere::platform::sim
