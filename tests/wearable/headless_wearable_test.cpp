// The wearable through the headless driver: a simulated wearable appears,
// a scan finds and connects it, its battery and pairing are answered, a
// dropped link reports Disconnected and reconnects by itself 3 s later,
// and the user's disconnect forgets it.
#include <gtest/gtest.h>

#include "support/headless_session.h"

namespace tallowmere {
namespace {

using json::OrderedJson;

bool ble_event(const OrderedJson& l, std::string_view kind) {
  return l.contains("event") && l["event"] == "tallowmere://ble-event" && l["payload"]["kind"] == kind;
}

class HeadlessWearable : public ::testing::Test {
 protected:
  bool read_until(const std::function<bool(const OrderedJson&)>& done) {
    for (int i = 0; i < 2000; ++i) {
      auto line = session_.next();
      if (line.is_null() || ::testing::Test::HasFatalFailure()) return false;
      session_.keep(line);
      if (done(line)) return true;
    }
    return false;
  }
  OrderedJson sim(std::string kind) {
    OrderedJson line = OrderedJson::object();
    line["sim"] = std::move(kind);
    line["device"] = "AA:BB:CC:DD:EE:FF";
    return line;
  }

  test::HeadlessSession session_;
};

TEST_F(HeadlessWearable, AWearableIsFoundPairedDroppedReconnectedAndForgotten) {
  EXPECT_EQ(session_.call("adapter_state")["ok"], "ready");
  EXPECT_EQ(session_.call("paired")["ok"], nullptr);
  auto appear = sim("ble");
  appear["name"] = "Omi DevKit 2";
  appear["battery"] = 80;
  session_.send_json(appear);
  EXPECT_EQ(session_.call("scan")["ok"], nullptr);
  ASSERT_TRUE(read_until([](const OrderedJson& l) { return ble_event(l, "connected"); }));
  const auto found = session_.events("tallowmere://ble-discover");
  ASSERT_EQ(found.size(), 1u);
  EXPECT_EQ(json::dump(found[0]), R"({"id":"AA:BB:CC:DD:EE:FF","name":"Omi DevKit 2","rssi":-58})");
  const auto events = session_.events("tallowmere://ble-event");
  ASSERT_GE(events.size(), 2u);
  EXPECT_EQ(json::dump(events[0]), R"({"kind":"battery","level":80})");
  EXPECT_EQ(json::dump(events[1]), R"({"kind":"connected","name":"Omi DevKit 2"})");
  EXPECT_EQ(session_.call("battery")["ok"], 80);
  EXPECT_EQ(json::dump(session_.call("paired")["ok"]), R"({"id":"AA:BB:CC:DD:EE:FF","name":"Omi DevKit 2","rssi":null})");

  // The button is reported to the windows as it is pressed.
  session_.send_json(sim("ble_button"));
  ASSERT_TRUE(read_until([](const OrderedJson& l) { return ble_event(l, "button"); }));

  // The link drops: the keepalive notices, and 3 s later the wearable is
  // connected again.
  session_.send_json(sim("ble_drop"));
  ASSERT_TRUE(read_until([](const OrderedJson& l) { return ble_event(l, "disconnected"); }));
  ASSERT_TRUE(read_until([](const OrderedJson& l) { return ble_event(l, "connected"); }));

  EXPECT_EQ(session_.call("disconnect")["ok"], nullptr);
  ASSERT_TRUE(read_until([](const OrderedJson& l) { return ble_event(l, "disconnected"); }));
  EXPECT_EQ(session_.call("paired")["ok"], nullptr);

  // Lines about a device that is not there are refused by name.
  auto unknown = sim("ble_button");
  unknown["device"] = "00:00:00:00:00:00";
  unknown["id"] = 77;
  session_.send_json(unknown);
  ASSERT_TRUE(read_until([](const OrderedJson& l) { return l.contains("error") && l["id"] == 77; }));
  EXPECT_EQ(session_.finish(), 0);
}

}  // namespace
}  // namespace tallowmere
