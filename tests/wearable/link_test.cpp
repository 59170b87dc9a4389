// The wearable link over the simulated radio: scan, connect, the profile's
// events, the keepalive noticing a dropped link and the reconnect 3 s
// later, disconnect and forgetting, and no connection to a device that was
// not paired.
#include <gtest/gtest.h>

#include <condition_variable>
#include <mutex>

#include "platform/sim/ble_sim.h"
#include "support/temp_dir.h"
#include "support/virtual_timer.h"
#include "wearable/link.h"
#include "wearable/pairing.h"

namespace tallowmere::wearable {
namespace {

using namespace std::chrono_literals;
constexpr const char* k_device = "AA:BB:CC:DD:EE:01";

class Link : public ::testing::Test {
 protected:
  // Only the path of the pairing file is set here; neither the file nor its "omi" folder is
  // created, so a link starts unpaired unless the test writes a pairing first.
  Link()
      : central_(std::make_shared<platform::sim::SimBleCentral>()),
        pairing_(temp_.path() / "omi" / std::string(k_pairing_file)) {}

  // Called by the test, not by the constructor, so that a pairing file can be written before the
  // link exists.
  void make_link() {
    // Tasks run at once on the posting thread and delayed ones wait on the virtual timer, so the
    // keepalive and the reconnect delay move only when a test calls advance().
    link_ = std::make_unique<OmiBleLink>(central_, LinkTasks{[](std::function<void()> task) { task(); },
                                                             timer_.as_function()},
                                         pairing_);
    // The radio's threads may outlive the test: they reach only this.
    (void)link_->set_event_sink([seen = seen_](BleEvent event) {
      // Audio events are dropped, or their number would shift the positions the tests index by.
      if (std::holds_alternative<AudioEvent>(event)) return;
      std::lock_guard lock(seen->mutex);
      seen->events.push_back(std::move(event));
      seen->changed.notify_all();
    });
  }
  // Waits (with a deadline) until `n` events arrived; the events so far.
  std::vector<BleEvent> wait_events(std::size_t n) {
    std::unique_lock lock(seen_->mutex);
    // `n` counts from the start of the test, not from the last call. After 10 s the shorter list
    // is returned, which `.at()` turns into an exception; with `n` = 0 the list comes back at
    // once.
    seen_->changed.wait_for(lock, 10s, [&] { return seen_->events.size() >= n; });
    return seen_->events;
  }

  struct Seen {
    std::mutex mutex;
    std::condition_variable changed;
    std::vector<BleEvent> events;
  };
  std::shared_ptr<Seen> seen_ = std::make_shared<Seen>();

  // Members are destroyed in reverse order, so the link goes before the radio, the timer and the
  // folder. `pairing_` also needs `temp_` to be built first.
  test::TempDir temp_;
  test::VirtualTimer timer_;
  std::shared_ptr<platform::sim::SimBleCentral> central_;
  std::filesystem::path pairing_;
  std::unique_ptr<OmiBleLink> link_;
};

TEST_F(Link, AScanConnectsTheFirstWearableFoundAndItsEventsFollow) {
  make_link();
  central_->add_device(k_device, "Omi DevKit 2", 80);
  std::vector<DiscoveredPeripheral> found;
  // The list is checked with no wait, so the callback must have run before scan() returns.
  ASSERT_TRUE(link_->scan([&](const DiscoveredPeripheral& p) { found.push_back(p); }));
  ASSERT_EQ(found.size(), 1u);
  EXPECT_EQ(json::dump(found[0].to_json()), R"({"id":"AA:BB:CC:DD:EE:01","name":"Omi DevKit 2","rssi":-58})");
  // One connection makes two events, the battery level first and the connected event after it; the
  // later waits count on from there.
  auto events = wait_events(2);
  EXPECT_EQ(events[0], BleEvent(BatteryEvent{80}));
  EXPECT_EQ(events[1], BleEvent(ConnectedEvent{"Omi DevKit 2"}));
  EXPECT_EQ(link_->battery(), std::optional<std::uint8_t>(80));
  EXPECT_EQ(link_->paired(), (DiscoveredPeripheral{k_device, "Omi DevKit 2", std::nullopt}));

  ASSERT_TRUE(central_->press_button(k_device));
  EXPECT_EQ(wait_events(3).at(2), BleEvent(ButtonEvent{ButtonAction::Tap}));
  timer_.advance(2s);  // the keepalive reads the battery again
  EXPECT_EQ(wait_events(4).at(3), BleEvent(BatteryEvent{80}));

  ASSERT_TRUE(link_->disconnect());
  EXPECT_EQ(wait_events(5).at(4), BleEvent(DisconnectedEvent{}));
  EXPECT_FALSE(link_->paired());
  EXPECT_FALSE(std::filesystem::exists(pairing_));
  EXPECT_FALSE(link_->battery());
}

TEST_F(Link, ADroppedLinkIsNoticedByTheKeepaliveAndTheWearableReconnects3sLater) {
  make_link();
  central_->add_device(k_device, "Omi", 55);
  ASSERT_TRUE(link_->scan({}));
  wait_events(2);
  ASSERT_TRUE(central_->drop(k_device));
  timer_.advance(2s);
  auto events = wait_events(3);
  EXPECT_EQ(events.at(2), BleEvent(DisconnectedEvent{}));
  // The 3 s run from the tick that noticed the drop: at 2999 ms the count is still three, and one
  // more millisecond brings the battery and connected events, numbers four and five.
  timer_.advance(2999ms);
  EXPECT_EQ(wait_events(3).size(), 3u);
  timer_.advance(1ms);
  events = wait_events(5);
  EXPECT_EQ(events.at(3), BleEvent(BatteryEvent{55}));
  EXPECT_EQ(events.at(4), BleEvent(ConnectedEvent{"Omi"}));
}

TEST_F(Link, OnlyThePairedWearableIsConnectedAgainByItself) {
  persist_pairing(pairing_, Pairing{"AA:BB:CC:DD:EE:99", "Omi"});
  make_link();
  // Another wearable with the same name is in range; the paired one is not.
  central_->add_device(k_device, "Omi", 90);
  link_->startup_reconnect();
  timer_.advance(1min);
  EXPECT_TRUE(wait_events(0).empty());
  EXPECT_EQ(load_pairing(pairing_).id, std::optional<std::string>("AA:BB:CC:DD:EE:99"));
  // Once it comes into range it is connected.
  central_->add_device("AA:BB:CC:DD:EE:99", "Omi", 70);
  // No timer is advanced after the device appears, so its arrival alone must set off the
  // connection.
  EXPECT_EQ(wait_events(2).at(1), BleEvent(ConnectedEvent{"Omi"}));
}

TEST_F(Link, ConnectFindsOnlyAnExactIdAndAScanWithoutRadioFindsNothing) {
  make_link();
  central_->add_device(k_device, std::nullopt, 10);
  // connect() succeeds even when no device matches; only the events tell whether a link was made.
  ASSERT_TRUE(link_->connect("aa:bb:cc:dd:ee:01"));  // ids are exact text
  EXPECT_TRUE(wait_events(0).empty());
  ASSERT_TRUE(link_->connect(k_device));
  EXPECT_EQ(wait_events(2).at(1), BleEvent(ConnectedEvent{std::nullopt}));

  central_->set_powered_off(true);
  std::vector<DiscoveredPeripheral> found;
  ASSERT_TRUE(link_->scan([&](const DiscoveredPeripheral& p) { found.push_back(p); }));
  EXPECT_TRUE(found.empty());
}

// One adapter is ready and none is powered off. The two error texts that tell of denied access
// mean unauthorized; the other one reads as powered off, like a count of zero.
TEST(AdapterState, ReadyPoweredOffOrUnauthorized) {
  EXPECT_EQ(classify_adapter_state(std::size_t{1}), "ready");
  EXPECT_EQ(classify_adapter_state(std::size_t{0}), "poweredOff");
  EXPECT_EQ(classify_adapter_state(std::unexpected(std::string("ACCESS IS DENIED"))), "unauthorized");
  EXPECT_EQ(classify_adapter_state(std::unexpected(std::string("org.freedesktop.DBus.Error.AccessDenied"))), "unauthorized");
  EXPECT_EQ(classify_adapter_state(std::unexpected(std::string("No such adapter"))), "poweredOff");
}

}  // namespace
}  // namespace tallowmere::wearable
