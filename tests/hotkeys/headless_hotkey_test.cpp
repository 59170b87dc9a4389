// The hotkeys through the headless driver: {"sim":"key"} lines are seen by
// the simulated hook like real keys; their events and a whole hero turn
// come out as the desktop's would.
#include <gtest/gtest.h>

#include "support/headless_session.h"
#include "support/speech_fixtures.h"
#include "support/temp_dir.h"

namespace tallowmere {
namespace {

using json::OrderedJson;

// Built into the generated model as its answer and expected back as the transcript.
constexpr const char* k_canned = "Hello from the test.";

// One line is one transition, so a complete hold takes two: down, then up.
OrderedJson key(std::uint32_t vk, bool down) {
  OrderedJson line = OrderedJson::object();
  line["sim"] = "key";
  line["vk"] = vk;
  line["down"] = down;
  return line;
}

// The stream also carries answers and errors, which have no "event" member, so its presence is
// tested before it is read.
bool is_event(const OrderedJson& l, std::string_view name) { return l.contains("event") && l["event"] == name; }

class HeadlessHotkeys : public ::testing::Test {
 protected:
  HeadlessHotkeys()
      : session_({}, {{"TALLOWMERE_MODEL_HOST", "http://127.0.0.1:9"}, {"TALLOWMERE_WHISPER_THREADS", "1"}}) {}

  // Reads lines until one matches; false when the stream ends first.
  bool read_until(const std::function<bool(const OrderedJson&)>& done) {
    // The bound turns a stream that goes on without a match into a failed assertion instead of an
    // endless test.
    for (int i = 0; i < 5000; ++i) {
      auto line = session_.next();
      // A fatal failure inside a helper leaves only that helper, so it has to be asked for here to
      // stop the loop.
      if (line.is_null() || ::testing::Test::HasFatalFailure()) return false;
      // Kept before the test, so the matching line is included when events() looks through the
      // kept lines later.
      session_.keep(line);
      if (done(line)) return true;
    }
    return false;
  }
  std::vector<OrderedJson> events(std::string_view name) const { return session_.events(name); }

  test::HeadlessSession session_;
};

TEST_F(HeadlessHotkeys, AHoldIsAnnouncedWithItsKeysInOrderAndStartsATurnAfterTheHold) {
  session_.send_json(key(165, true));
  session_.send_json(key(165, true));  // auto-repeat
  // The turn starts once the key has been held long enough.
  ASSERT_TRUE(read_until([](const OrderedJson& l) {
    return is_event(l, "tallowmere://hud-state") && l["payload"]["tag"] == "listening";
  }));
  // Released only after "listening" was seen, so the hold is known to have lasted past the timer.
  // That is what makes the lower bound on heldMs below hold.
  session_.send_json(key(165, false));
  ASSERT_TRUE(read_until([](const OrderedJson& l) { return is_event(l, "tallowmere://turn-ended"); }));

  const auto announced = events("tallowmere://hotkey");
  // Two key-downs and one key-up were sent; a count of two shows that the auto-repeat announced
  // nothing.
  ASSERT_EQ(announced.size(), 2u);
  for (const auto& payload : announced) {
    std::vector<std::string> keys;
    // OrderedJson keeps insertion order, so the vector compares the order of the members as well
    // as their names.
    for (const auto& [k, v] : payload.items()) keys.push_back(k);
    EXPECT_EQ(keys, (std::vector<std::string>{"role", "phase", "heldMs", "altHeld"}));
  }
  EXPECT_EQ(json::dump(announced[0]), R"({"role":"hero","phase":"press","heldMs":0,"altHeld":false})");
  EXPECT_EQ(announced[1]["phase"], "release");
  // The time comes from the real clock, so only a lower bound can be given.
  EXPECT_GE(announced[1]["heldMs"].get<std::uint64_t>(), 450u);
}

TEST_F(HeadlessHotkeys, BadKeyLinesAreRefusedAndTheDictationKeyIsOnlyAnnounced) {
  // The first line has a vk out of range, the second lacks "down". Both must be answered with an
  // error line and must not reach the hook.
  session_.send(R"({"id":1,"sim":"key","vk":-1,"down":true})");
  session_.send(R"({"id":2,"sim":"key","vk":165})");
  session_.send_json(key(18, true));  // Alt
  session_.send_json(key(92, true));
  session_.send_json(key(92, false));
  session_.send_json(key(18, false));
  ASSERT_TRUE(read_until([](const OrderedJson& l) {
    return is_event(l, "tallowmere://hotkey") && l["payload"]["phase"] == "release";
  }));
  const auto announced = events("tallowmere://hotkey");
  ASSERT_EQ(announced.size(), 2u);
  EXPECT_EQ(json::dump(announced[0]), R"({"role":"dictation","phase":"press","heldMs":0,"altHeld":true})");
  // Alt is still down at this point, since its key-up is sent last. A release reports false all
  // the same: the flag is meant for presses.
  EXPECT_EQ(announced[1]["altHeld"], false);
  // Refusals come through the main loop: a command answered after them
  // has let them out.
  ASSERT_TRUE(session_.call("get_bindings").contains("ok"));
  std::size_t errors = 0;
  // Counts all lines seen so far, which works because a refused command answers with "err", not
  // "error".
  for (const auto& l : session_.seen()) errors += l.contains("error") ? 1 : 0;
  EXPECT_EQ(errors, 2u);
  EXPECT_TRUE(events("tallowmere://hud-state").empty());
}

TEST_F(HeadlessHotkeys, BindingsAndTheDebounceSettingSurviveARestart) {
  EXPECT_EQ(json::dump(session_.call("get_bindings")["ok"]),
            R"({"hero":{"vk":165,"modifiers":0,"modifierOnly":true,"minHoldMs":50},)"
            R"("dictation":{"vk":92,"modifiers":0,"modifierOnly":true,"minHoldMs":50}})");
  // The binding is given in its array form; 92 already belongs to the dictation role.
  EXPECT_EQ(session_.call("set_binding", OrderedJson{{"role", "hero"}, {"binding", {92, 0, true, 50}}})["err"],
            "binding collides with the other role on vk=92");
  EXPECT_TRUE(session_.call("set_binding", OrderedJson{{"role", "boss"}, {"binding", {1, 0, true, 50}}}).contains("err"));
  // A binding with vk alone is refused: the missing members are not filled in from the present
  // binding.
  EXPECT_TRUE(session_.call("set_binding", OrderedJson{{"role", "hero"}, {"binding", {{"vk", 119}}}}).contains("err"));
  // The unknown member "extra" is accepted but not saved. After the restart the hero binding has
  // exactly four members.
  EXPECT_TRUE(session_
                  .call("set_binding", OrderedJson{{"role", "hero"},
                                                   {"binding", {{"vk", 119}, {"modifiers", 0}, {"modifierOnly", false},
                                                                {"minHoldMs", 70}, {"extra", 1}}}})
                  .contains("ok"));
  EXPECT_EQ(session_.call("get_hud_debounce_enabled")["ok"], true);
  EXPECT_TRUE(session_.call("set_hud_debounce_enabled", OrderedJson{{"enabled", false}}).contains("ok"));
  // No further reading is needed: the event is already among the lines seen when the command's
  // answer arrives.
  const auto changed = events("tallowmere://hud-debounce-changed");
  ASSERT_EQ(changed.size(), 1u);
  EXPECT_EQ(changed[0], false);

  // The capture takes the next key-down of any key, once.
  EXPECT_TRUE(session_.call("arm_hotkey_capture").contains("ok"));
  // 120 uses up the capture, so 121 must not produce a second event. Neither key is bound, so they
  // add nothing to the hotkey events counted below.
  session_.send_json(key(120, true));
  session_.send_json(key(120, false));
  session_.send_json(key(121, true));
  session_.send_json(key(121, false));
  // 119 is the hero key set above, so this pair gives one press and one release.
  EXPECT_TRUE(session_.call("dom_hotkey", OrderedJson{{"vk", 119}, {"down", true}}).contains("ok"));
  EXPECT_TRUE(session_.call("dom_hotkey", OrderedJson{{"vk", 119}, {"down", false}}).contains("ok"));
  const auto captured = events("tallowmere://hotkey-capture");
  ASSERT_EQ(captured.size(), 1u);
  EXPECT_EQ(json::dump(captured[0]), R"({"vk":120})");
  // dom_hotkey answers after the sink has run: both events are out.
  EXPECT_EQ(events("tallowmere://hotkey").size(), 2u);
  // The folder is noted before the session is finished, because the restarted one is pointed at
  // the same data.
  const auto data = session_.data_home();
  EXPECT_EQ(session_.finish(), 0);

  test::HeadlessSession restarted({}, {{"XDG_DATA_HOME", data.string()}});
  EXPECT_EQ(restarted.call("get_bindings")["ok"]["hero"]["vk"], 119);
  EXPECT_EQ(restarted.call("get_bindings")["ok"]["hero"].size(), 4u);
  EXPECT_EQ(restarted.call("get_hud_debounce_enabled")["ok"], false);
}

TEST(HeadlessHotkeyTurn, AHeldHeroKeyRunsAWholeTurnWithTheGeneratedModel) {
  test::TempDir files;
  const auto speech = test::speak_to_wav(files / "speech.wav", "Hello, this is a push to talk test.", 48000, 2);
  // The model answers with the canned words although the recording says something else. The test
  // therefore checks the path from key to transcript, not how well speech is recognised.
  const auto model = test::generate_whisper_model(files / "canned.bin", {{0.0, 1.5, k_canned}}, "tiny128");
  // Missing tools fail the test here; it is not skipped.
  ASSERT_TRUE(speech && model) << "espeak-ng, sox or python3 missing";
  test::HeadlessSession session({}, {{"TALLOWMERE_MODEL_HOST", "http://127.0.0.1:9"}, {"TALLOWMERE_WHISPER_THREADS", "1"}});
  // The session is already running, so the models must be in place before the hero key goes down
  // and the turn needs them.
  const auto folder = session.data_home() / "ai.tallowmere.app";
  std::filesystem::create_directories(folder);
  std::filesystem::copy_file(*model, folder / "ggml-base.en.bin");
  std::filesystem::copy_file(test::silero_model_path(), folder / "silero_vad.onnx");

  // Sent ahead of the key, so that the recording started by the hold takes its sound from this
  // file.
  OrderedJson microphone = OrderedJson::object();
  microphone["sim"] = "microphone";
  microphone["wav"] = speech->string();
  session.send_json(microphone);
  session.send_json(key(165, true));
  // Held until the live transcript has heard the canned words.
  for (;;) {
    // Waiting for the transcript itself, not for a fixed time, keeps the test independent of the
    // machine's speed. A null line means the stream ended early and fails the test.
    OrderedJson line = session.next();
    ASSERT_FALSE(line.is_null());
    session.keep(line);
    if (is_event(line, "tallowmere://transcript-partial") && line["payload"].contains("text")) {
      EXPECT_EQ(line["payload"]["text"], k_canned);
      break;
    }
  }
  session.send_json(key(165, false));
  for (;;) {
    OrderedJson line = session.next();
    ASSERT_FALSE(line.is_null());
    session.keep(line);
    if (is_event(line, "tallowmere://turn-ended")) break;
  }
  const auto ended = session.events("tallowmere://turn-ended");
  ASSERT_EQ(ended.size(), 1u);
  EXPECT_EQ(ended[0]["outcome"], "completed");
  bool final_transcript = false;
  for (const auto& hud : session.events("tallowmere://hud-state")) {
    // The tag is tested first because states with other tags need not carry a transcript. One
    // matching state among all that were shown is enough.
    final_transcript |= hud["tag"] == "processing" && hud["transcript"] == k_canned;
  }
  EXPECT_TRUE(final_transcript);
  const auto announced = session.events("tallowmere://hotkey");
  ASSERT_EQ(announced.size(), 2u);
  EXPECT_EQ(announced[1]["phase"], "release");
}

}  // namespace
}  // namespace tallowmere
