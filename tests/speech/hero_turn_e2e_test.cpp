// Whole voice turns with the real capture code, the real Silero detector and
// a generated canned-transcript model: in process with a known assistant
// host (the hand-off to the chat), and through the headless driver with the
// simulated microphone playing spoken audio, silence or noise.
#include <gtest/gtest.h>

#include <condition_variable>
#include <mutex>

#include "app/voice_hero.h"
#include "app/voice_session.h"
#include "platform/audio_stream_capture.h"
#include "platform/sim/audio_sim.h"
#include "shell/headless/headless_shell.h"
#include "support/endpoints.h"
#include "support/fake_service.h"
#include "support/headless_session.h"
#include "support/routes_auth.h"
#include "support/routes_models.h"
#include "support/speech_fixtures.h"
#include "support/temp_dir.h"
#include "transcription/local_transcriber.h"
#include "util/fs.h"
#include "vad/silero_vad.h"

namespace tallowmere {
namespace {

using namespace std::chrono_literals;
using json::OrderedJson;

// Runs whole hero turns and dictations and checks the order and content of what comes out. One
// test wires capture, detector, transcriber and sinks together in process; the rest start the
// headless driver, write JSON lines to it and read its lines back. Spoken audio and the generated
// model come from SpeechFiles, which has to report ready before its paths are used. In the driver
// the same command begins a turn and ends it, so a test that needs captured audio waits for a
// partial or a number of level events between the two calls.
constexpr const char* k_canned = "Hello from the test.";

// Spoken audio at 48 kHz stereo, and the models of one data folder.
class SpeechFiles {
 public:
  // Both members stay empty when their file could not be generated; the constructor reports
  // nothing, and tests find out through ready(). The spoken sentence differs from k_canned, so an
  // assertion on k_canned shows that the text came out of the generated model.
  SpeechFiles() {
    speech_ = test::speak_to_wav(dir_ / "speech.wav", "Hello, this is a push to talk test.", 48000, 2);
    // 128 dimensions keep the model above the base model's minimum size.
    model_ = test::generate_whisper_model(dir_ / "canned.bin", {{0.0, 1.5, k_canned}}, "tiny128");
  }
  bool ready() const { return speech_ && model_; }
  // Dereferences the optional without a check, as model() and install_models() do, so call it only
  // after ready() has returned true.
  const std::filesystem::path& speech() const { return *speech_; }
  const std::filesystem::path& model() const { return *model_; }
  // Call it once per folder: copy_file throws when the target already exists. With both files in
  // place a run can use a model host address that is expected not to answer.
  void install_models(const std::filesystem::path& folder) const {
    std::filesystem::create_directories(folder);
    std::filesystem::copy_file(*model_, folder / "ggml-base.en.bin");
    std::filesystem::copy_file(test::silero_model_path(), folder / "silero_vad.onnx");
  }
  // Made on the first request and reused afterwards. Three seconds are 300 packets of 10 ms, more
  // than the 200 that the noise test holds for, so the noise does not run out during the hold.
  std::filesystem::path noise() const {
    const auto path = dir_ / "noise.wav";
    if (!std::filesystem::exists(path)) {
      test::run_program({"sox", "-n", "-r", "16000", "-c", "1", "-b", "16", path.string(), "synth", "3",
                         "brownnoise", "vol", "0.6"});
    }
    return path;
  }

 private:
  // Holds the speech, the generated model and the noise, so a SpeechFiles object has to live as
  // long as the paths it hands out are in use.
  test::TempDir dir_;
  std::optional<std::filesystem::path> speech_;
  std::optional<std::filesystem::path> model_;
};

// Broadcasts in order, with a wait for one to appear.
class Broadcasts {
 public:
  // Stores event and payload as one string, which lets a single prefix match the event name and
  // the start of its payload. The lock is released before the notify, so a woken waiter does not
  // run straight into a held mutex.
  void add(const shell::HeadlessShell::Broadcast& b) {
    {
      std::lock_guard lock(mutex_);
      seen_.push_back(b.event + " " + b.payload_json);
    }
    changed_.notify_all();
  }
  // The predicate searches the whole history, so a broadcast that arrived before the call counts
  // too and cannot be missed. After 30 seconds without a match the result is false.
  bool wait_for(const std::string& prefix) {
    std::unique_lock lock(mutex_);
    return changed_.wait_for(lock, 30s, [&] {
      return std::any_of(seen_.begin(), seen_.end(), [&](const auto& e) { return e.starts_with(prefix); });
    });
  }
  // Level reports share the event name of the text partials, so they are told apart by their
  // payload. The copy is made under the lock, and the caller can then search it while broadcasts
  // go on arriving.
  std::vector<std::string> without_levels() const {
    std::lock_guard lock(mutex_);
    std::vector<std::string> out;
    for (const auto& e : seen_) {
      if (e.find("{\"level\"") == std::string::npos) out.push_back(e);
    }
    return out;
  }

 private:
  mutable std::mutex mutex_;
  std::condition_variable changed_;
  std::vector<std::string> seen_;
};

// Gives the first match only, or -1 when there is none. A chain of comparisons that starts from an
// index known to be at least 0 therefore also proves that the later lines exist.
std::ptrdiff_t index_of(const std::vector<std::string>& lines, const std::string& prefix) {
  const auto it = std::find_if(lines.begin(), lines.end(), [&](const auto& l) { return l.starts_with(prefix); });
  return it == lines.end() ? -1 : it - lines.begin();
}

TEST(HeroTurnInProcess, SpokenTurnReachesTheChatThenEnds) {
  SpeechFiles files;
  ASSERT_TRUE(files.ready()) << "espeak-ng, sox or python3 missing";
  test::TempDir data;
  files.install_models(data.path());

  shell::HeadlessShell shell;
  Broadcasts broadcasts;
  shell.set_broadcast_observer([&](const auto& b) { broadcasts.add(b); });
  auto layer = std::make_shared<platform::sim::SimAudioInputLayer>(system_clock());
  platform::StreamCapture capture(
      layer, [&]() -> std::expected<std::filesystem::path, std::string> { return data.path(); }, system_clock());
  // The engine and the detector both look in the folder filled above, and their download address
  // is one where nothing is expected to answer, so the turn depends on the installed files.
  transcription::EngineConfig config{data.path(), {"http://127.0.0.1:9"}, {}, nullptr, 2};
  auto transcriber = transcription::make_local_transcriber(config);
  auto detector = vad::make_silero_vad(vad::VadConfig{data.path(), {"http://127.0.0.1:9"}, {}});
  auto ui = std::make_shared<app::ShellVoiceUiSink>(shell);
  // The callback supplies the assistant host. With a host the transcript is handed on as a
  // hero-turn; the signed-out headless test below shows the refusal without one.
  auto sink = std::make_shared<app::HeroTranscriptSink>(shell, [] { return std::optional<std::string>("host.test"); });
  app::VoiceSession session(app::VoiceSessionKind::Hero, transcriber, detector, ui, sink);

  layer->set_next_wav(files.speech());
  ASSERT_TRUE(session.start(capture));
  // Releasing before a text partial had appeared would leave nothing for the order check below to
  // start from. The prefix ends inside the JSON string, after the canned text and before its
  // closing quote.
  ASSERT_TRUE(broadcasts.wait_for(std::string("tallowmere://transcript-partial {\"text\":\"") + k_canned));
  // No wait follows this call: the broadcasts are read straight afterwards, so those of the turn,
  // its end included, have to be out by the time release returns.
  const auto outcome = session.release(capture);
  EXPECT_EQ(outcome.kind, app::DeliveryOutcome::Kind::Sent);
  EXPECT_EQ(outcome.transcript, k_canned);

  const auto lines = broadcasts.without_levels();
  const auto partial = index_of(lines, "tallowmere://transcript-partial {\"text\"");
  const auto final_hud = index_of(lines, std::string("tallowmere://hud-state {\"tag\":\"processing\",\"transcript\":\"") + k_canned);
  const auto hero = index_of(lines, std::string("tallowmere://hero-turn {\"transcript\":\"") + k_canned + "\"}");
  const auto routed = index_of(lines, "tallowmere://hud-state {\"tag\":\"routed\"");
  const auto ended = index_of(lines, "tallowmere://turn-ended {\"outcome\":\"completed\",\"holdMs\":");
  // Only the partial is compared with 0. If a later line were missing, its -1 would be below the
  // index before it and that comparison would fail.
  ASSERT_GE(partial, 0);
  EXPECT_LT(partial, final_hud);
  EXPECT_LT(final_hud, hero);
  EXPECT_LT(hero, routed);
  EXPECT_LT(routed, ended);
  // index_of stops at the first match, so a second end report would go unnoticed without this
  // count.
  EXPECT_EQ(std::count_if(lines.begin(), lines.end(), [](auto& l) { return l.starts_with("tallowmere://turn-ended"); }), 1);
}

// The headless driver: answers, events and sim lines of one run.
class HeadlessTurn : public ::testing::Test {
 protected:
  // The models are in place before the program starts, as on a machine
  // that has run it before: start-up loads them.
  HeadlessTurn()
      : session_({}, {{"TALLOWMERE_MODEL_HOST", "http://127.0.0.1:9"}, {"TALLOWMERE_WHISPER_THREADS", "1"}},
                 std::nullopt, [this](const std::filesystem::path& data) {
                   // Installing dereferences the optionals, hence the guard. A constructor cannot
                   // use the fatal assertions, so the tests that play speech assert readiness
                   // themselves.
                   if (files_.ready()) files_.install_models(data / "ai.tallowmere.app");
                 }) {}

  // A missing path is sent as an explicit null, since the driver accepts a path or null for this
  // key. Nothing is awaited here; the line simply goes in ahead of the toggle that follows it.
  void microphone(const std::optional<std::filesystem::path>& wav) {
    OrderedJson line = OrderedJson::object();
    line["sim"] = "microphone";
    line["wav"] = wav ? OrderedJson(wav->string()) : OrderedJson(nullptr);
    session_.send_json(line);
  }
  // Reads lines until `done` holds for one; false when the stream ends.
  bool read_until(const std::function<bool(const OrderedJson&)>& done) {
    // The cap ends a run in which lines keep coming but none matches. With a level event for each
    // 10 ms packet, 5000 lines are roughly 50 seconds of capture.
    for (int i = 0; i < 5000; ++i) {
      auto line = session_.next();
      // A fatal assertion inside a helper returns from that helper only, so the loop has to look
      // for the failure itself.
      if (line.is_null() || ::testing::Test::HasFatalFailure()) return false;
      // Stored before the test, so after a true result lines_.back() is the line that matched.
      lines_.push_back(line);
      if (done(line)) return true;
    }
    return false;
  }
  // Answers and sim lines carry no event key, so its presence is checked before its value.
  static bool is_event(const OrderedJson& l, std::string_view name) {
    return l.contains("event") && l["event"] == name;
  }
  // Lines are kept in two places: those taken by read_until are in lines_, and those that passed
  // while a call waited for its answer are in the session. Both are searched, the first group
  // ahead of the second, so use the result for counts and payloads and not for order across the
  // two.
  std::vector<OrderedJson> events_named(std::string_view name) const {
    std::vector<OrderedJson> out;
    for (const auto& l : lines_) {
      if (is_event(l, name)) out.push_back(l["payload"]);
    }
    for (const auto& l : session_.seen()) {
      if (is_event(l, name)) out.push_back(l["payload"]);
    }
    return out;
  }
  // One command for both ends of a turn: the answer is true when it began one and false when it
  // ended one.
  OrderedJson toggle() { return session_.call("toggle_hero_turn"); }

  // Has to stay above session_. Members are constructed in order of declaration, and the session's
  // constructor is given a callback that reads files_.
  SpeechFiles files_;
  test::HeadlessSession session_;
  std::vector<OrderedJson> lines_;
};

TEST_F(HeadlessTurn, SpokenTurnShowsPartialsThenTheFinalTranscriptThenEnds) {
  ASSERT_TRUE(files_.ready());
  microphone(files_.speech());
  EXPECT_EQ(toggle()["ok"], true);
  // Level events have the same name and arrive while the key is held, so the payload must contain
  // text before this wait is over.
  ASSERT_TRUE(read_until([](const OrderedJson& l) {
    return is_event(l, "tallowmere://transcript-partial") && l["payload"].contains("text");
  }));
  EXPECT_EQ(lines_.back()["payload"]["text"], k_canned);
  EXPECT_EQ(toggle()["ok"], false);  // answers once the turn has ended

  // Every line of the run after the partial, in order.
  std::vector<OrderedJson> after = session_.seen();
  auto position = [&](const std::function<bool(const OrderedJson&)>& match) -> std::ptrdiff_t {
    auto it = std::find_if(after.begin(), after.end(), match);
    return it == after.end() ? -1 : it - after.begin();
  };
  // Matched on the transcript as well as the tag, so a processing state without the final text is
  // not mistaken for it.
  const auto final_hud = position([](const OrderedJson& l) {
    return is_event(l, "tallowmere://hud-state") && l["payload"]["tag"] == "processing" &&
           l["payload"]["transcript"] == k_canned;
  });
  const auto ended = position([](const OrderedJson& l) { return is_event(l, "tallowmere://turn-ended"); });
  ASSERT_GE(final_hud, 0);
  // Fatal because ended is used as an index below, where -1 turned into an unsigned number would
  // lie far outside the vector. Being above final_hud, which is at least 0, rules that out.
  ASSERT_GT(ended, final_hud);
  // Nobody has signed in, so no assistant host is known: the turn completes,
  // the hand-off is refused and the HUD says why, after the report.
  EXPECT_EQ(after[static_cast<std::size_t>(ended)]["payload"]["outcome"], "completed");
  EXPECT_TRUE(events_named("tallowmere://hero-turn").empty());
  const auto error_hud = position([](const OrderedJson& l) {
    return is_event(l, "tallowmere://hud-state") && l["payload"]["tag"] == "error" &&
           l["payload"]["message"] == "Finish setting up Kelu to start delegating";
  });
  EXPECT_GT(error_hud, ended);
  EXPECT_EQ(events_named("tallowmere://turn-ended").size(), 1u);
}

// The 500 ms rule itself is proven against the virtual clock in process;
// here the driver's report is checked against the hold it measured, since
// a starved machine can stretch even a quick tap past the limit.
TEST_F(HeadlessTurn, QuickTapIsTooShort) {
  EXPECT_EQ(toggle()["ok"], true);
  // Nothing is read between the two calls, so the hold lasts only as long as the driver needs to
  // handle them.
  EXPECT_EQ(toggle()["ok"], false);
  auto ended = events_named("tallowmere://turn-ended");
  ASSERT_EQ(ended.size(), 1u);
  ASSERT_TRUE(ended[0].contains("holdMs") && ended[0]["holdMs"].is_number_unsigned()) << json::dump(ended[0]);
  // A measured hold of 120 must be reported as too_short without a failure reason. A hold of 700
  // has passed the limit, and since no sound was set for the microphone it must fail with no_audio
  // instead.
  if (ended[0]["holdMs"].get<std::uint64_t>() < 500) {
    EXPECT_EQ(ended[0]["outcome"], "too_short");
    EXPECT_FALSE(ended[0].contains("failureReason"));
  } else {
    EXPECT_EQ(ended[0]["outcome"], "failed");
    EXPECT_EQ(ended[0]["failureReason"], "no_audio");
  }
}

// Holds the key for `levels` microphone packets (10 ms each), then lets go.
class HeadlessHeldTurn : public HeadlessTurn {
 protected:
  // The hold is counted in level events and not in elapsed time, so a slow machine still captures
  // the wanted amount of sound. The checks are EXPECT because fatal assertions cannot be used in a
  // function that returns a value.
  OrderedJson hold_then_release(int levels) {
    EXPECT_EQ(toggle()["ok"], true);
    int seen = 0;
    EXPECT_TRUE(read_until([&](const OrderedJson& l) {
      // The increment comes last in the condition, so only level events are counted; with levels
      // at 80 the eightieth one ends the wait.
      return is_event(l, "tallowmere://transcript-partial") && l["payload"].contains("level") && ++seen >= levels;
    }));
    EXPECT_EQ(toggle()["ok"], false);
    auto ended = events_named("tallowmere://turn-ended");
    EXPECT_EQ(ended.size(), 1u);
    return ended.empty() ? OrderedJson() : ended[0];
  }
};

TEST_F(HeadlessHeldTurn, SilenceIsNoAudio) {
  // No microphone line is sent, so silence is captured. Eighty packets are 800 ms, past the 500 ms
  // limit, which keeps too_short from being the answer.
  const auto ended = hold_then_release(80);
  EXPECT_EQ(ended["outcome"], "failed");
  EXPECT_EQ(ended["failureReason"], "no_audio");
}

TEST_F(HeadlessHeldTurn, NoiseWithoutSpeechIsNoSpeech) {
  microphone(files_.noise());
  // Two seconds of audible noise pass the no_audio check, so the detector has to turn the turn
  // down. The generated model gives its sentence for any input, which means a hero-turn here would
  // carry words nobody spoke.
  const auto ended = hold_then_release(200);
  EXPECT_EQ(ended["outcome"], "failed");
  EXPECT_EQ(ended["failureReason"], "no_speech");
  EXPECT_TRUE(events_named("tallowmere://hero-turn").empty());
}

// A dictation through the driver: live partials while it runs, the stop
// record with the canned transcript, then the page's insertion into the
// focused field. A dictation reports no turn end and no HUD state.
TEST_F(HeadlessTurn, DictationHandsItsTranscriptBackForInsertion) {
  ASSERT_TRUE(files_.ready());
  microphone(files_.speech());
  EXPECT_EQ(session_.call("start_dictation")["ok"], OrderedJson(nullptr));
  // The answer to the start carries no value, so this query is what shows that a dictation is
  // running.
  EXPECT_EQ(session_.call("dictation_active")["ok"], true);
  ASSERT_TRUE(read_until([](const OrderedJson& l) {
    return is_event(l, "tallowmere://transcript-partial") && l["payload"].contains("text");
  }));
  const OrderedJson stop = session_.call("stop_dictation");
  ASSERT_TRUE(stop.contains("ok")) << json::dump(stop);
  // Exactly two members are allowed: the text and the hold time.
  ASSERT_EQ(stop["ok"].size(), 2u) << json::dump(stop);
  EXPECT_EQ(stop["ok"]["text"], k_canned);
  EXPECT_TRUE(stop["ok"]["holdMs"].is_number_unsigned());
  // A second stop is no error: it answers with an empty text and leaves out the hold time.
  EXPECT_EQ(json::dump(session_.call("stop_dictation")["ok"]), R"({"text":""})");

  // Sets the field that insert_text will find in focus, so it has to be sent first. The text
  // already in the field must not show up in what is inserted.
  session_.send(R"({"sim":"focus","app":"gedit","field":"editable","value":"Note: ","title":"Notes"})");
  EXPECT_EQ(json::dump(session_.call("insert_text", OrderedJson{{"text", k_canned}})["ok"]),
            R"({"strategy":"sendInput","frontmostApp":"gedit","slackMentionsTagged":0})");
  std::size_t inserts = 0;
  // The answer above only reports a strategy. The sim line shows the text that was really put in,
  // and counting it catches a double insertion.
  for (const auto& l : session_.seen()) {
    if (l.contains("sim") && l["sim"] == "insert") {
      ++inserts;
      EXPECT_EQ(json::dump(l), std::string(R"({"sim":"insert","strategy":"sendInput","text":")") + k_canned + "\"}");
    }
  }
  EXPECT_EQ(inserts, 1u);
  EXPECT_TRUE(events_named("tallowmere://turn-ended").empty());
  EXPECT_TRUE(events_named("tallowmere://hud-state").empty());
}

// Signed in through the simulated browser and the callback's deep link,
// with the assistant host learnt from the service: the spoken turn's final
// transcript is handed to the chat before the turn reports its end.
TEST(HeadlessSignedInTurn, SpokenTurnIsHandedToTheChatThenEnds) {
  SpeechFiles files;
  ASSERT_TRUE(files.ready()) << "espeak-ng, sox or python3 missing";
  test::FakeService svc;
  ASSERT_TRUE(svc.start({.tls = true}).has_value());
  auto provider = test::OpenIdProvider::install(svc);
  svc.on("GET", "/instance/me", test::Reply::json(200, {{"status", "running"}, {"customerId", "c-1"},
                                                        {"connectionHost", "kelu-1.example.com"}}));
  test::TempDir dir;
  // The program gets this file as a start argument, so the service must be running and the file
  // written before the session is created.
  ASSERT_TRUE(test::write_endpoints_file(test::endpoints_for(svc), dir / "endpoints.json").has_value());
  test::HeadlessSession session({"--endpoints", (dir / "endpoints.json").string()},
                                {{"TALLOWMERE_MODEL_HOST", "http://127.0.0.1:9"}, {"TALLOWMERE_WHISPER_THREADS", "1"}},
                                std::nullopt, [&](const std::filesystem::path& data) {
                                  files.install_models(data / "ai.tallowmere.app");
                                });

  // Sent without waiting, because the login is answered only after the browser part below has been
  // played by this same thread. A blocking call would never get that far.
  session.call_async("login", "login", OrderedJson{{"native", true}});
  std::string url;
  // Reads on until the simulated browser is asked to open the sign-in page; a null line means that
  // the program's output has ended.
  while (url.empty()) {
    OrderedJson line = session.next();
    ASSERT_FALSE(line.is_null());
    if (line.value("sim", "") == "open") url = line["url"].get<std::string>();
  }
  // Plays the browser: it follows the sign-in from the opened address and gives back the callback
  // address, which the next line returns to the program as a deep link.
  auto callback = test::follow_sign_in(svc, url);
  ASSERT_TRUE(callback.has_value()) << callback.error();
  session.send_json(OrderedJson{{"deeplink", {*callback}}});
  ASSERT_TRUE(session.answer("login").contains("ok"));
  // The host must be known before the turn starts; without one the hand-off would be refused, as
  // in the signed-out test.
  ASSERT_EQ(session.call("instance_current")["ok"]["connectionHost"], "kelu-1.example.com");

  OrderedJson microphone = OrderedJson::object();
  microphone["sim"] = "microphone";
  microphone["wav"] = files.speech().string();
  session.send_json(microphone);
  EXPECT_EQ(session.call("toggle_hero_turn")["ok"], true);
  for (;;) {
    OrderedJson line = session.next();
    ASSERT_FALSE(line.is_null());
    if (line.value("event", "") == "tallowmere://transcript-partial" && line["payload"].contains("text")) {
      EXPECT_EQ(line["payload"]["text"], k_canned);
      break;
    }
  }
  EXPECT_EQ(session.call("toggle_hero_turn")["ok"], false);  // answers once the turn has ended

  // Taken after the second toggle has answered, so the turn is complete. The positions below are
  // indexes into this list.
  const auto& lines = session.seen();
  auto position = [&](const std::function<bool(const OrderedJson&)>& match) -> std::ptrdiff_t {
    auto it = std::find_if(lines.begin(), lines.end(), match);
    return it == lines.end() ? -1 : it - lines.begin();
  };
  // The event name is compared first, so the payload is looked into only for HUD lines.
  auto hud = [](const OrderedJson& l, std::string_view tag) {
    return l.value("event", "") == "tallowmere://hud-state" && l["payload"]["tag"] == tag;
  };
  const auto final_hud = position([&](const OrderedJson& l) {
    return hud(l, "processing") && l["payload"]["transcript"] == k_canned;
  });
  const auto hero = position([](const OrderedJson& l) { return l.value("event", "") == "tallowmere://hero-turn"; });
  const auto routed = position([&](const OrderedJson& l) { return hud(l, "routed"); });
  const auto ended = position([](const OrderedJson& l) { return l.value("event", "") == "tallowmere://turn-ended"; });
  // Each position is asserted above the one before it and only then used as an index. Here the
  // routed state comes before the end report, whereas the refusal of a signed-out turn shows its
  // error after it.
  ASSERT_GE(final_hud, 0);
  ASSERT_GT(hero, final_hud);
  EXPECT_EQ(json::dump(lines[static_cast<std::size_t>(hero)]["payload"]),
            std::string("{\"transcript\":\"") + k_canned + "\"}");
  ASSERT_GT(routed, hero);
  EXPECT_EQ(lines[static_cast<std::size_t>(routed)]["payload"]["result"]["recipient"], "Assistant");
  ASSERT_GT(ended, routed);
  EXPECT_EQ(lines[static_cast<std::size_t>(ended)]["payload"]["outcome"], "completed");
  EXPECT_FALSE(lines[static_cast<std::size_t>(ended)]["payload"].contains("failureReason"));
  EXPECT_EQ(session.events("tallowmere://hero-turn").size(), 1u);
  EXPECT_EQ(session.events("tallowmere://turn-ended").size(), 1u);
  EXPECT_EQ(session.finish(), 0);
}

// A fresh install: start-up fetches and loads both models, the detector's
// included, without waiting for a first turn to ask for them.
TEST(HeadlessStartUp, FetchesBothModelsBeforeAnyTurn) {
  SpeechFiles files;
  ASSERT_TRUE(files.ready()) << "espeak-ng, sox or python3 missing";
  test::ModelRepository repo;  // outlives the service that serves it
  test::FakeService svc;
  ASSERT_TRUE(svc.start().has_value());
  repo.install(svc);
  const model_provisioning::ModelSources sources{svc.base_url()};
  auto path_of = [&](const std::string& url) { return url.substr(svc.base_url().size()); };
  const auto base_path = path_of(sources.base_model_url());
  const auto vad_path = path_of(sources.vad_model_url());
  repo.add(base_path, *fs::read_file(files.model()));
  repo.add(vad_path, *fs::read_file(test::silero_model_path()));

  // No preparation callback is passed, so no models are installed beforehand, and no command is
  // sent that could ask for them.
  test::HeadlessSession session({}, {{"TALLOWMERE_MODEL_HOST", svc.base_url()}, {"TALLOWMERE_WHISPER_THREADS", "1"}});
  // Each wait looks at its own path, so the two downloads may arrive in either order.
  EXPECT_TRUE(svc.wait_for_requests("GET", vad_path, 1, 20s));
  EXPECT_TRUE(svc.wait_for_requests("GET", base_path, 1, 20s));
  EXPECT_EQ(session.finish(), 0);
  // The requests prove only that the files were asked for; the missing complaint stands for the
  // loading. It is read after finish, when the program has ended and its error output is complete.
  EXPECT_EQ(session.stderr_text().find("speech engine"), std::string::npos);
}

// A bad line is answered with an error whether or not it has an id, and the driver keeps reading:
// the second line is still answered after the first was refused.
TEST_F(HeadlessTurn, SimLinesAreChecked) {
  session_.send(R"({"id":1,"sim":"toaster"})");
  auto line = session_.next();
  EXPECT_EQ(line["error"], "unknown sim input");
  session_.send(R"({"sim":"microphone","wav":5})");
  EXPECT_EQ(session_.next()["error"], "\"wav\" must be a file path or null");
}

}  // namespace
}  // namespace tallowmere
