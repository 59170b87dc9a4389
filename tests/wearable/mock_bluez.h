// A private bus with BlueZ's stand-in on it (python-dbusmock's bluez5
// template with the wearable's GATT objects, bluez_wearable_mock.py), and a
// connection of the test's own to script it. Each test starts its own.
#pragma once

#include <gio/gio.h>

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "support/child_process.h"
#include "support/temp_dir.h"

namespace tallowmere::test {

class MockBluez {
 public:
  // Without `with_bluez` the bus has no BlueZ on it; `refuse_access` makes
  // the bus deny every call to BlueZ.
  explicit MockBluez(bool with_bluez = true, bool refuse_access = false);
  ~MockBluez();
  MockBluez(const MockBluez&) = delete;
  MockBluez& operator=(const MockBluez&) = delete;

  // The bus is up, BlueZ is on it and has its adapter "hci0".
  bool ready() const { return ready_; }
  const std::string& address() const { return address_; }
  // The calls the stand-in had and what it wrote.
  std::string log() const;

  // Calls a scripting method of the stand-in (org.bluez.Mock on "/"); a
  // failed call fails the test.
  bool mock(const char* method, GVariant* parameters);
  bool add_wearable(const char* address, const char* name, std::uint8_t battery, bool battery_plugin);
  bool notify(const char* address, const char* uuid, const std::vector<std::uint8_t>& value);
  // Notifies each tick's values on `uuid`, the first tick at once and one
  // every `interval_ms` after it, as long as the wearable stays connected.
  bool stream(const char* address, const char* uuid, const std::vector<std::vector<std::vector<std::uint8_t>>>& ticks,
              std::uint32_t interval_ms);

 private:
  bool has_owner(const char* name);

  TempDir dir_;
  std::unique_ptr<ChildProcess> bus_daemon_;
  std::unique_ptr<ChildProcess> mock_;
  std::string address_;
  GDBusConnection* connection_ = nullptr;
  bool ready_ = false;
};

}  // namespace tallowmere::test
