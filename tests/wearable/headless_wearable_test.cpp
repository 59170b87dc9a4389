// The wearable through the headless driver: a simulated wearable appears,
// a scan finds and connects it, its battery and pairing are answered, a
// dropped link reports Disconnected and reconnects by itself 3 s later,
// and the user's disconnect forgets it; its button starts a turn whose
// streamed speech reaches the chat.
#include <gtest/gtest.h>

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

// Signed in, with the assistant host learnt from the service: speech
// streamed from the wearable as Opus, in a turn its button starts, reaches
// the final transcription and takes the hero-turn road to the chat; the
// turn stops by itself once the speech is over.
TEST(HeadlessWearableTurn, AButtonTurnOfStreamedSpeechIsHandedToTheChat) {
  constexpr const char* k_canned = "Hello from the wearable.";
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
  test::HeadlessSession session({"--endpoints", (dir / "endpoints.json").string()},
                                {{"TALLOWMERE_MODEL_HOST", "http://127.0.0.1:9"}, {"TALLOWMERE_WHISPER_THREADS", "1"}},
                                std::nullopt, [&](const std::filesystem::path& data) {
                                  const auto folder = data / "ai.tallowmere.app";
                                  std::filesystem::create_directories(folder);
                                  std::filesystem::copy_file(*model, folder / "ggml-base.en.bin");
                                  std::filesystem::copy_file(test::silero_model_path(), folder / "silero_vad.onnx");
                                });
  ASSERT_TRUE(test::sign_in_through_driver(session, svc).has_value());
  ASSERT_EQ(session.call("instance_current")["ok"]["connectionHost"], "kelu-1.example.com");

  auto sim = [](std::string kind) {
    OrderedJson line = OrderedJson::object();
    line["sim"] = std::move(kind);
    line["device"] = "AA:BB:CC:DD:EE:FF";
    return line;
  };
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

  auto appear = sim("ble");
  appear["name"] = "Omi DevKit 2";
  appear["battery"] = 64;
  session.send_json(appear);
  EXPECT_EQ(session.call("scan")["ok"], nullptr);
  ASSERT_TRUE(read_until([](const OrderedJson& l) { return ble_event(l, "connected"); }));
  EXPECT_EQ(session.call("battery")["ok"], 64);
  EXPECT_EQ(session.call("paired")["ok"]["id"], "AA:BB:CC:DD:EE:FF");

  auto audio = sim("ble_audio");
  audio["wav"] = speech->string();
  session.send_json(audio);
  session.send_json(sim("ble_button"));
  ASSERT_TRUE(read_until([](const OrderedJson& l) { return l.value("event", "") == "tallowmere://hero-turn"; }));
  EXPECT_EQ(json::dump(session.seen().back()["payload"]), std::string("{\"transcript\":\"") + k_canned + "\"}");
  ASSERT_TRUE(read_until([&](const OrderedJson& l) { return hud(l, "routed"); }));
  EXPECT_EQ(session.seen().back()["payload"]["result"]["recipient"], "Assistant");

  // In order: listening, the final transcript shown, then the hand-off.
  const auto& lines = session.seen();
  auto position = [&](const std::function<bool(const OrderedJson&)>& match) {
    return std::find_if(lines.begin(), lines.end(), match) - lines.begin();
  };
  const auto listening = position([&](const OrderedJson& l) { return hud(l, "listening"); });
  const auto final_hud =
      position([&](const OrderedJson& l) { return hud(l, "processing") && l["payload"]["transcript"] == k_canned; });
  const auto hero = position([](const OrderedJson& l) { return l.value("event", "") == "tallowmere://hero-turn"; });
  EXPECT_LT(listening, final_hud);
  EXPECT_LT(final_hud, hero);
  EXPECT_EQ(session.events("tallowmere://hero-turn").size(), 1u);
  // A wearable turn sends no turn-ended.
  EXPECT_TRUE(session.events("tallowmere://turn-ended").empty());
  EXPECT_EQ(session.finish(), 0);
  // The turn's recording is gone with the turn.
  for (const auto& entry : std::filesystem::recursive_directory_iterator(session.home().path())) {
    EXPECT_FALSE(entry.path().filename().string().starts_with("omi-")) << entry.path();
  }
}

}  // namespace
}  // namespace tallowmere
