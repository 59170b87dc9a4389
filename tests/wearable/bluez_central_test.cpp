// The BlueZ central's real D-Bus code against BlueZ's stand-in
// (mock_bluez.h) on a private bus that each test starts itself:
// the adapter states, and the wearable link over it from discovery to a
// dropped link and the reconnect.
#include <gio/gio.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <condition_variable>
#include <mutex>

#include "mock_bluez.h"
#include "platform/linux/ble_bluez.h"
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

using test::MockBluez;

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
