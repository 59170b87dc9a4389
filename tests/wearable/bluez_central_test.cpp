// The BlueZ central's real D-Bus code against a BlueZ stand-in (python-
// dbusmock's bluez5 template with the wearable's GATT objects added, in
// bluez_wearable_mock.py) on a private bus that each test starts itself:
// the adapter states, and the wearable link over it from discovery to a
// dropped link and the reconnect.
#include <gio/gio.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <condition_variable>
#include <fstream>
#include <mutex>

#include "platform/linux/ble_bluez.h"
#include "support/child_process.h"
#include "support/temp_dir.h"
#include "support/virtual_timer.h"
#include "wearable/link.h"

namespace tallowmere {
namespace {

using namespace std::chrono_literals;
using wearable::BleEvent;

constexpr const char* k_wearable = "AA:BB:CC:DD:EE:01";
constexpr const char* k_button = "23ba7925-0000-1000-7450-346eac492e92";
constexpr const char* k_audio = "19b10001-e8f2-537e-4f6c-d104768a1214";

// Polls `done` until it holds or 10 s have passed.
bool eventually(const std::function<bool()>& done) {
  const auto deadline = std::chrono::steady_clock::now() + 10s;
  while (!done()) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(10ms);
  }
  return true;
}

// A private bus with the BlueZ stand-in on it (unless `with_bluez` is
// false), and a connection of the test's own to script it.
class MockBluez {
 public:
  explicit MockBluez(bool with_bluez = true, bool refuse_access = false) {
    const auto config = dir_ / "bus.conf";
    std::ofstream(config) << "<!DOCTYPE busconfig PUBLIC \"-//freedesktop//DTD D-BUS Bus Configuration 1.0//EN\" "
                             "\"http://www.freedesktop.org/standards/dbus/1.0/busconfig.dtd\">\n"
                             "<busconfig><type>session</type><listen>unix:dir="
                          << dir_.path().string()
                          << "</listen><auth>EXTERNAL</auth><policy context=\"default\">"
                             "<allow send_destination=\"*\" eavesdrop=\"true\"/><allow eavesdrop=\"true\"/>"
                             "<allow own=\"*\"/>"
                          << (refuse_access ? "<deny send_destination=\"org.bluez\"/>" : "")
                          << "</policy></busconfig>\n";
    bus_daemon_ = std::make_unique<test::ChildProcess>(
        std::vector<std::string>{"/usr/bin/dbus-daemon", "--config-file=" + config.string(), "--nofork", "--print-address"},
        test::ChildProcess::Env{});
    address_ = bus_daemon_->read_line(10s).value_or("");
    if (address_.empty()) return;
    GError* error = nullptr;
    connection_ = g_dbus_connection_new_for_address_sync(
        address_.c_str(),
        static_cast<GDBusConnectionFlags>(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                                          G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
        nullptr, nullptr, &error);
    if (error) g_error_free(error);
    if (!connection_ || !with_bluez) return;
    mock_ = std::make_unique<test::ChildProcess>(
        std::vector<std::string>{"/usr/bin/python3", "-m", "dbusmock", "--system", "-t",
                                 std::string(TALLOWMERE_SOURCE_DIR) + "/tests/wearable/bluez_wearable_mock.py"},
        test::ChildProcess::Env{{"DBUS_SYSTEM_BUS_ADDRESS", address_}}, dir_ / "mock.log");
    if (!eventually([&] { return has_owner("org.bluez"); })) return;
    if (!refuse_access) ready_ = mock("AddAdapter", g_variant_new("(ss)", "hci0", "tallowmere-test"));
    else ready_ = true;
  }
  ~MockBluez() {
    if (connection_) {
      g_dbus_connection_close_sync(connection_, nullptr, nullptr);
      g_object_unref(connection_);
    }
  }

  bool ready() const { return ready_; }
  const std::string& address() const { return address_; }
  std::string log() const {
    std::ifstream in(dir_ / "mock.log");
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
  }

  // Calls a scripting method of the stand-in (org.bluez.Mock on "/").
  bool mock(const char* method, GVariant* parameters) {
    GError* error = nullptr;
    GVariant* reply = g_dbus_connection_call_sync(connection_, "org.bluez", "/", "org.bluez.Mock", method, parameters,
                                                  nullptr, G_DBUS_CALL_FLAGS_NONE, 5000, nullptr, &error);
    if (error) {
      ADD_FAILURE() << method << ": " << error->message;
      g_error_free(error);
    }
    if (reply) g_variant_unref(reply);
    return reply != nullptr;
  }
  bool add_wearable(const char* address, const char* name, std::uint8_t battery, bool battery_plugin) {
    return mock("AddWearable", g_variant_new("(ssyb)", address, name, battery, battery_plugin));
  }
  bool notify(const char* address, const char* uuid, const std::vector<std::uint8_t>& value) {
    return mock("Notify", g_variant_new("(ss@ay)", address, uuid,
                                        g_variant_new_fixed_array(G_VARIANT_TYPE_BYTE, value.data(), value.size(), 1)));
  }

 private:
  bool has_owner(const char* name) {
    GVariant* reply = g_dbus_connection_call_sync(connection_, "org.freedesktop.DBus", "/org/freedesktop/DBus",
                                                  "org.freedesktop.DBus", "NameHasOwner", g_variant_new("(s)", name),
                                                  G_VARIANT_TYPE("(b)"), G_DBUS_CALL_FLAGS_NONE, 2000, nullptr, nullptr);
    if (!reply) return false;
    gboolean owned = FALSE;
    g_variant_get(reply, "(b)", &owned);
    g_variant_unref(reply);
    return owned != FALSE;
  }

  test::TempDir dir_;
  std::unique_ptr<test::ChildProcess> bus_daemon_;
  std::unique_ptr<test::ChildProcess> mock_;
  std::string address_;
  GDBusConnection* connection_ = nullptr;
  bool ready_ = false;
};

std::string adapter_state(platform::BleCentral& central) {
  auto adapters = central.adapters();
  std::expected<std::size_t, std::string> listing =
      adapters ? std::expected<std::size_t, std::string>(adapters->size()) : std::unexpected(adapters.error());
  return wearable::classify_adapter_state(listing);
}

TEST(BluezCentral, TheAdapterStateFollowsBluezTheRadioAndTheBusPolicy) {
  {
    MockBluez bluez;
    ASSERT_TRUE(bluez.ready()) << bluez.log();
    auto central = platform::linux_ble::make_bluez_central(bluez.address());
    EXPECT_EQ(adapter_state(*central), "ready");
    ASSERT_TRUE(bluez.mock("SetPowered", g_variant_new("(b)", FALSE)));
    EXPECT_EQ(adapter_state(*central), "poweredOff");
  }
  {
    MockBluez no_bluez(false);
    ASSERT_FALSE(no_bluez.address().empty());
    EXPECT_EQ(adapter_state(*platform::linux_ble::make_bluez_central(no_bluez.address())), "poweredOff");
  }
  {
    MockBluez refused(true, true);
    ASSERT_TRUE(refused.ready()) << refused.log();
    EXPECT_EQ(adapter_state(*platform::linux_ble::make_bluez_central(refused.address())), "unauthorized");
  }
  // No bus at all.
  EXPECT_EQ(adapter_state(*platform::linux_ble::make_bluez_central("unix:path=/nonexistent/bus")), "poweredOff");
}

// The link's events, with a wait for one to arrive.
class Events {
 public:
  void add(BleEvent event) {
    {
      std::lock_guard lock(mutex_);
      events_.push_back(std::move(event));
    }
    changed_.notify_all();
  }
  bool wait_for(const std::function<bool(const BleEvent&)>& match, std::size_t count = 1) {
    std::unique_lock lock(mutex_);
    return changed_.wait_for(lock, 10s, [&] {
      return static_cast<std::size_t>(std::count_if(events_.begin(), events_.end(), match)) >= count;
    });
  }
  std::vector<BleEvent> all() {
    std::lock_guard lock(mutex_);
    return events_;
  }

 private:
  std::mutex mutex_;
  std::condition_variable changed_;
  std::vector<BleEvent> events_;
};

template <typename T>
bool is(const BleEvent& e) {
  return std::holds_alternative<T>(e);
}

class BluezLink : public ::testing::TestWithParam<bool> {
 protected:
  BluezLink()
      : central_(platform::linux_ble::make_bluez_central(bluez_.address())),
        link_(central_, {nullptr, timer_.as_function()}, dir_ / "omi" / "tallowmere-omi-pairing.json") {
    (void)link_.set_event_sink([this](BleEvent e) { events_.add(std::move(e)); });
  }

  MockBluez bluez_;
  test::TempDir dir_;
  test::VirtualTimer timer_;
  Events events_;
  std::shared_ptr<platform::BleCentral> central_;
  wearable::OmiBleLink link_;
};

// The same road with the battery as a GATT characteristic and as BlueZ's
// battery plugin shows it (org.bluez.Battery1 only).
TEST_P(BluezLink, AWearableIsFoundConnectedHeardDroppedAndReconnected) {
  ASSERT_TRUE(bluez_.ready()) << bluez_.log();
  const bool plugin = GetParam();
  std::mutex mutex;
  std::vector<wearable::DiscoveredPeripheral> found;
  ASSERT_TRUE(link_.scan([&](const wearable::DiscoveredPeripheral& p) {
    std::lock_guard lock(mutex);
    found.push_back(p);
  }));
  ASSERT_TRUE(bluez_.add_wearable(k_wearable, "Omi DevKit 2", 77, plugin));
  ASSERT_TRUE(events_.wait_for(is<wearable::ConnectedEvent>)) << bluez_.log();
  {
    std::lock_guard lock(mutex);
    ASSERT_EQ(found.size(), 1u);
    EXPECT_EQ(found[0], (wearable::DiscoveredPeripheral{k_wearable, "Omi DevKit 2", -61}));
  }
  EXPECT_EQ(std::get<wearable::ConnectedEvent>(events_.all().back()).name, "Omi DevKit 2");
  EXPECT_EQ(link_.battery(), 77);
  EXPECT_EQ(link_.paired()->id, k_wearable);

  // The button, an audio frame (tagged with the codec read at connection)
  // and a new battery level, as notifications.
  ASSERT_TRUE(bluez_.notify(k_wearable, k_button, {2}));
  ASSERT_TRUE(events_.wait_for([](const BleEvent& e) {
    return is<wearable::ButtonEvent>(e) && std::get<wearable::ButtonEvent>(e).action == wearable::ButtonAction::DoubleTap;
  }));
  ASSERT_TRUE(bluez_.notify(k_wearable, k_audio, {7, 0, 0, 0xf8, 0xff, 0xfe}));
  ASSERT_TRUE(events_.wait_for([](const BleEvent& e) {
    return e == BleEvent{wearable::AudioEvent{{7, 0, 0, 0xf8, 0xff, 0xfe}, wearable::AudioCodec::Opus}};
  }));
  ASSERT_TRUE(bluez_.mock("SetBattery", g_variant_new("(sy)", k_wearable, 54)));
  ASSERT_TRUE(events_.wait_for([](const BleEvent& e) { return e == BleEvent{wearable::BatteryEvent{54}}; }));
  EXPECT_EQ(link_.battery(), 54);

  // The keepalive reads the battery every 2 s; once the link has dropped it
  // reports Disconnected, and 3 s later the paired wearable is connected
  // again (BlueZ still knows it).
  timer_.advance(2s);
  ASSERT_TRUE(bluez_.mock("DropWearable", g_variant_new("(s)", k_wearable)));
  timer_.advance(2s);
  ASSERT_TRUE(events_.wait_for(is<wearable::DisconnectedEvent>));
  timer_.advance(2999ms);
  const auto before = events_.all();
  EXPECT_EQ(std::count_if(before.begin(), before.end(), is<wearable::ConnectedEvent>), 1);
  timer_.advance(1ms);
  ASSERT_TRUE(events_.wait_for(is<wearable::ConnectedEvent>, 2));
  ASSERT_TRUE(bluez_.notify(k_wearable, k_button, {1}));
  ASSERT_TRUE(events_.wait_for(is<wearable::ButtonEvent>, 2));
}

INSTANTIATE_TEST_SUITE_P(Battery, BluezLink, ::testing::Values(false, true),
                         [](const auto& info) { return info.param ? "Battery1" : "GattCharacteristic"; });

// BlueZ announces a device it already knows only by a change of its signal
// strength: a scan after the user forgot the wearable still finds it.
TEST_F(BluezLink, AKnownWearableHeardAgainIsADiscovery) {
  ASSERT_TRUE(bluez_.ready()) << bluez_.log();
  ASSERT_TRUE(bluez_.add_wearable(k_wearable, "Omi DevKit 2", 90, false));
  ASSERT_TRUE(link_.scan([](const wearable::DiscoveredPeripheral&) {}));
  // Nothing new appears on the bus while the scan runs…
  ASSERT_TRUE(bluez_.mock("Advertise", g_variant_new("(sn)", k_wearable, -48)));
  ASSERT_TRUE(events_.wait_for(is<wearable::ConnectedEvent>)) << bluez_.log();
  EXPECT_EQ(link_.paired()->id, k_wearable);
}

}  // namespace
}  // namespace tallowmere
