// The wearable through the headless driver: a simulated wearable appears,
// a scan finds and connects it, its battery and pairing are answered, a
// dropped link reports Disconnected and reconnects by itself 3 s later,
// and the user's disconnect forgets it; its button starts a turn whose
// streamed speech reaches the chat, over the simulated radio and over the
// real BlueZ code against BlueZ's stand-in.
#include <gtest/gtest.h>

#include <algorithm>

#include "mock_bluez.h"
#include "platform/audio_wav.h"
#include "platform/sim/ble_sim.h"
#include "support/endpoints.h"
#include "support/fake_service.h"
#include "support/headless_session.h"
#include "support/headless_sign_in.h"
#include "support/routes_auth.h"
#include "support/speech_fixtures.h"
#include "support/temp_dir.h"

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

// The wearable's radio in the driver: the simulated one scripted by
// {"sim":"ble…"} lines, or the real BlueZ code (--ble bluez) against
// BlueZ's stand-in on a private bus, scripted over D-Bus.
class Radio {
 public:
  static constexpr const char* k_device = "AA:BB:CC:DD:EE:FF";
  virtual ~Radio() = default;
  // Empty when the radio is ready, else why not.
  virtual std::string problem() = 0;
  // What the radio's side saw, for a failure's message.
  virtual std::string log() const = 0;
  virtual std::vector<std::string> args() const = 0;
  virtual test::ChildProcess::Env env() const = 0;
  virtual void appear(test::HeadlessSession& session, const char* name, std::uint8_t battery) = 0;
  // Starts streaming the WAV's speech; its first packet is on its way
  // before this returns.
  virtual void stream(test::HeadlessSession& session, const std::filesystem::path& wav) = 0;
  virtual void press_button(test::HeadlessSession& session) = 0;
  virtual void drop(test::HeadlessSession& session) = 0;
};

OrderedJson sim_line(std::string kind) {
  OrderedJson line = OrderedJson::object();
  line["sim"] = std::move(kind);
  line["device"] = Radio::k_device;
  return line;
}

class SimRadio final : public Radio {
 public:
  std::string problem() override { return {}; }
  std::string log() const override { return {}; }
  std::vector<std::string> args() const override { return {}; }
  test::ChildProcess::Env env() const override { return {}; }
  void appear(test::HeadlessSession& session, const char* name, std::uint8_t battery) override {
    auto line = sim_line("ble");
    line["name"] = name;
    line["battery"] = battery;
    session.send_json(line);
  }
  void stream(test::HeadlessSession& session, const std::filesystem::path& wav) override {
    auto line = sim_line("ble_audio");
    line["wav"] = wav.string();
    session.send_json(line);
  }
  void press_button(test::HeadlessSession& session) override { session.send_json(sim_line("ble_button")); }
  void drop(test::HeadlessSession& session) override { session.send_json(sim_line("ble_drop")); }
};

class BluezRadio final : public Radio {
 public:
  static constexpr const char* k_button = "23ba7925-0000-1000-7450-346eac492e92";
  static constexpr const char* k_audio = "19b10001-e8f2-537e-4f6c-d104768a1214";

  std::string problem() override { return bluez_.ready() ? std::string() : "no BlueZ stand-in: " + bluez_.log(); }
  std::string log() const override { return bluez_.log(); }
  std::vector<std::string> args() const override { return {"--ble", "bluez"}; }
  test::ChildProcess::Env env() const override { return {{"DBUS_SYSTEM_BUS_ADDRESS", bluez_.address()}}; }
  void appear(test::HeadlessSession&, const char* name, std::uint8_t battery) override {
    // The driver's scan starts after its answer: the wearable keeps
    // advertising, as a real one does, so that the scan hears it.
    EXPECT_TRUE(bluez_.add_wearable(k_device, name, battery, false)) << bluez_.log();
    EXPECT_TRUE(bluez_.mock("KeepAdvertising", g_variant_new("(su)", k_device, 100u)));
  }
  void stream(test::HeadlessSession&, const std::filesystem::path& wav) override {
    auto audio = platform::read_wav(wav);
    ASSERT_TRUE(audio.has_value()) << audio.error();
    const auto packets = platform::sim::opus_notifications(audio->samples, 1);
    ASSERT_FALSE(packets.empty());
    EXPECT_TRUE(bluez_.stream(k_device, k_audio, packets, 20));
  }
  void press_button(test::HeadlessSession&) override { EXPECT_TRUE(bluez_.notify(k_device, k_button, {1})); }
  void drop(test::HeadlessSession&) override {
    EXPECT_TRUE(bluez_.mock("DropWearable", g_variant_new("(s)", k_device))) << bluez_.log();
  }

 private:
  test::MockBluez bluez_;
};

enum class RadioKind { Simulated, Bluez };

// Signed in, with the assistant host learnt from the service: a wearable
// appears while the scan runs and is paired, reports its battery, speech
// streamed from it as Opus in a turn its button starts reaches the final
// transcription and takes the hero-turn road to the chat (the turn stops by
// itself once the speech is over); then its link drops, which is reported,
// and it is connected again by itself.
class HeadlessWearableTurn : public ::testing::TestWithParam<RadioKind> {};

TEST_P(HeadlessWearableTurn, AButtonTurnOfStreamedSpeechIsHandedToTheChatAndADropIsMended) {
  constexpr const char* k_canned = "Hello from the wearable.";
  std::unique_ptr<Radio> radio;
  if (GetParam() == RadioKind::Bluez) radio = std::make_unique<BluezRadio>();
  else radio = std::make_unique<SimRadio>();
  ASSERT_EQ(radio->problem(), "");
  test::TempDir dir;
  const auto speech = test::speak_to_wav(dir / "speech.wav", "Hello, this is the wearable speaking.", 16000, 1);
  const auto model = test::generate_whisper_model(dir / "canned.bin", {{0.0, 1.5, k_canned}}, "tiny128");
  ASSERT_TRUE(speech && model) << "espeak-ng, sox or python3 missing";
  test::FakeService svc;
  ASSERT_TRUE(svc.start({.tls = true}).has_value());
  auto provider = test::OpenIdProvider::install(svc);
  svc.on("GET", "/instance/me", test::Reply::json(200, {{"status", "running"}, {"customerId", "c-1"},
                                                        {"connectionHost", "kelu-1.example.com"}}));
  ASSERT_TRUE(test::write_endpoints_file(test::endpoints_for(svc), dir / "endpoints.json").has_value());
  auto args = radio->args();
  args.insert(args.begin(), {"--endpoints", (dir / "endpoints.json").string()});
  auto env = radio->env();
  env.insert(env.end(), {{"TALLOWMERE_MODEL_HOST", "http://127.0.0.1:9"}, {"TALLOWMERE_WHISPER_THREADS", "1"}});
  test::HeadlessSession session(args, env, std::nullopt, [&](const std::filesystem::path& data) {
    const auto folder = data / "ai.tallowmere.app";
    std::filesystem::create_directories(folder);
    std::filesystem::copy_file(*model, folder / "ggml-base.en.bin");
    std::filesystem::copy_file(test::silero_model_path(), folder / "silero_vad.onnx");
  });
  ASSERT_TRUE(test::sign_in_through_driver(session, svc).has_value());
  ASSERT_EQ(session.call("instance_current")["ok"]["connectionHost"], "kelu-1.example.com");

  auto read_until = [&](const std::function<bool(const OrderedJson&)>& done) {
    for (int i = 0; i < 20000; ++i) {
      auto line = session.next();
      if (line.is_null() || ::testing::Test::HasFatalFailure()) return false;
      session.keep(line);
      if (done(line)) return true;
    }
    return false;
  };
  auto hud = [](const OrderedJson& l, std::string_view tag) {
    return l.value("event", "") == "tallowmere://hud-state" && l["payload"]["tag"] == tag;
  };

  EXPECT_EQ(session.call("adapter_state")["ok"], "ready");
  EXPECT_EQ(session.call("scan")["ok"], nullptr);
  radio->appear(session, "Omi DevKit 2", 64);
  ASSERT_TRUE(read_until([](const OrderedJson& l) { return ble_event(l, "connected"); })) << radio->log();
  const auto found = session.events("tallowmere://ble-discover");
  ASSERT_EQ(found.size(), 1u);
  EXPECT_EQ(found[0]["id"], Radio::k_device);
  EXPECT_EQ(found[0]["name"], "Omi DevKit 2");
  EXPECT_EQ(session.call("battery")["ok"], 64);
  EXPECT_EQ(session.call("paired")["ok"]["id"], Radio::k_device);

  radio->stream(session, *speech);
  radio->press_button(session);
  ASSERT_TRUE(read_until([](const OrderedJson& l) { return l.value("event", "") == "tallowmere://hero-turn"; }));
  EXPECT_EQ(json::dump(session.seen().back()["payload"]), std::string("{\"transcript\":\"") + k_canned + "\"}");
  ASSERT_TRUE(read_until([&](const OrderedJson& l) { return hud(l, "routed"); }));
  EXPECT_EQ(session.seen().back()["payload"]["result"]["recipient"], "Assistant");

  // The button reported; in order: listening, the final transcript shown,
  // then the hand-off.
  const auto& lines = session.seen();
  auto position = [&](const std::function<bool(const OrderedJson&)>& match) {
    return std::find_if(lines.begin(), lines.end(), match) - lines.begin();
  };
  const auto button = position([](const OrderedJson& l) { return ble_event(l, "button"); });
  const auto listening = position([&](const OrderedJson& l) { return hud(l, "listening"); });
  const auto final_hud =
      position([&](const OrderedJson& l) { return hud(l, "processing") && l["payload"]["transcript"] == k_canned; });
  const auto hero = position([](const OrderedJson& l) { return l.value("event", "") == "tallowmere://hero-turn"; });
  EXPECT_LT(button, static_cast<long>(lines.size()));
  EXPECT_LT(listening, final_hud);
  EXPECT_LT(final_hud, hero);
  EXPECT_EQ(session.events("tallowmere://hero-turn").size(), 1u);
  // A wearable turn sends no turn-ended.
  EXPECT_TRUE(session.events("tallowmere://turn-ended").empty());

  // The link drops: Disconnected, then (3 s later) connected again.
  const auto connections = [&] {
    const auto events = session.events("tallowmere://ble-event");
    return std::count_if(events.begin(), events.end(), [](const OrderedJson& e) { return e["kind"] == "connected"; });
  };
  ASSERT_EQ(connections(), 1);
  radio->drop(session);
  ASSERT_TRUE(read_until([](const OrderedJson& l) { return ble_event(l, "disconnected"); }));
  ASSERT_TRUE(read_until([](const OrderedJson& l) { return ble_event(l, "connected"); }));
  EXPECT_EQ(session.call("paired")["ok"]["id"], Radio::k_device);

  EXPECT_EQ(session.finish(), 0);
  // The turn's recording is gone with the turn.
  for (const auto& entry : std::filesystem::recursive_directory_iterator(session.home().path())) {
    EXPECT_FALSE(entry.path().filename().string().starts_with("omi-")) << entry.path();
  }
}

INSTANTIATE_TEST_SUITE_P(Radio, HeadlessWearableTurn, ::testing::Values(RadioKind::Simulated, RadioKind::Bluez),
                         [](const auto& info) { return info.param == RadioKind::Bluez ? "Bluez" : "Simulated"; });

}  // namespace
}  // namespace tallowmere
