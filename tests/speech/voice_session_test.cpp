// The voice turn's rules with scripted engines, microphone and sinks, timed
// by the virtual clock.
#include <gtest/gtest.h>

#include <cmath>
#include <condition_variable>
#include <mutex>

#include "app/dictation_turn.h"
#include "app/voice_session.h"
#include "platform/audio_wav.h"
#include "support/temp_dir.h"
#include "util/clock.h"

namespace tallowmere::app {
namespace {

using namespace std::chrono_literals;

// Everything the turn shows, in order, as short texts.
class RecordingUi final : public VoiceUiSink {
 public:
  void apply_hud_state(const HudState& state) override { add("hud " + json::dump(state.to_json())); }
  void emit_partial_text(const std::string& text) override { add("partial " + text); }
  // Levels are kept out of the event list, so tests that compare the whole list need not predict
  // them.
  void emit_level(float level) override {
    std::lock_guard lock(mutex_);
    levels_.push_back(level);
  }
  void emit_turn_ended(const TurnEnded& ended) override { add("ended " + json::dump(ended.to_json())); }
  void emit_warming(bool warming) override { add(warming ? "warming true" : "warming false"); }

  std::vector<std::string> events() const {
    std::lock_guard lock(mutex_);
    return events_;
  }
  std::vector<float> levels() const {
    std::lock_guard lock(mutex_);
    return levels_;
  }
  // Strips the six characters of "ended " and leaves the JSON. It filters the copy that events()
  // returns, so the mutex is not held meanwhile.
  std::vector<std::string> ended() const {
    std::vector<std::string> out;
    for (const auto& e : events()) {
      if (e.starts_with("ended ")) out.push_back(e.substr(6));
    }
    return out;
  }
  // Waits up to ten seconds of real time, not virtual time, and returns false if no such event
  // came. The condition is checked before the first wait, so an event recorded earlier counts too.
  bool wait_for(const std::string& prefix) {
    std::unique_lock lock(mutex_);
    return changed_.wait_for(lock, 10s, [&] {
      return std::any_of(events_.begin(), events_.end(), [&](const auto& e) { return e.starts_with(prefix); });
    });
  }

 private:
  // The mutex is released before the notification, so a woken waiter does not run straight into
  // it.
  void add(std::string e) {
    {
      std::lock_guard lock(mutex_);
      events_.push_back(std::move(e));
    }
    changed_.notify_all();
  }
  // Guards both lists, since the live loop can report while the test reads. It is mutable so that
  // the const readers can lock it.
  mutable std::mutex mutex_;
  std::condition_variable changed_;
  std::vector<std::string> events_;
  std::vector<float> levels_;
};

// Answers come from the public fields. A hook runs on the thread that called the engine and before
// the answer is read, so it can block, move the clock or set a flag in the middle of a
// transcription. The fields without atomics have no lock, so set them before the turn starts.
class FakeTranscriber final : public transcription::Transcriber {
 public:
  std::atomic<bool> settled{true};
  std::string live_text = "live words";
  std::expected<std::string, std::string> final_result = std::string("Final words.");
  std::function<void()> during_final;  // runs inside transcribe_wav
  std::function<void(const std::stop_token&)> during_live;  // runs inside transcribe_until
  std::atomic<int> warm_ups{0};

  void start_warm_up() override { ++warm_ups; }
  std::expected<std::string, std::string> transcribe_wav(const std::filesystem::path&) override {
    if (during_final) during_final();
    return final_result;
  }
  std::expected<std::string, std::string> transcribe(std::span<const float>) override { return live_text; }
  std::expected<std::string, std::string> transcribe_until(std::span<const float>, std::stop_token stop) override {
    if (during_live) during_live(stop);
    return live_text;
  }
  bool is_settled() override { return settled.load(); }
};

// Speech is a switch here, not an analysis: a non-empty buffer counts as speech while the flag is
// set, and an empty one does not.
class FakeDetector final : public vad::VoiceActivityDetector {
 public:
  std::atomic<bool> settled{true};
  std::atomic<bool> speech{true};
  void ensure_loaded() override {}
  bool contains_speech(std::span<const float> samples) override { return !samples.empty() && speech.load(); }
  bool is_settled() override { return settled.load(); }
};

// The text is recorded before the answer is returned, so a scripted error still leaves an entry in
// the delivered list.
class FakeSink final : public TranscriptSink {
 public:
  std::expected<HudState, std::string> answer = HudState::routed("Assistant", "assistant", "Sent");
  std::vector<std::string> delivered;
  std::expected<HudState, std::string> deliver(const std::string& t) override {
    delivered.push_back(t);
    return answer;
  }
};

// A microphone that plays scripted chunks into the listener at start and
// answers a scripted WAV path at stop.
class FakeCapture final : public platform::AudioCapture {
 public:
  std::vector<std::vector<std::int16_t>> chunks;
  std::optional<std::filesystem::path> wav;
  std::optional<std::string> start_error;

  // The chunks reach the listener before this call returns, so they must be scripted before the
  // session starts. A scripted error returns before the flag or the listener is touched, which
  // leaves a recording already under way as it was.
  std::expected<void, platform::PlatformError> start_recording(platform::AudioListener listener) override {
    if (start_error) return std::unexpected(platform::PlatformError::device_unavailable(*start_error));
    recording_ = true;
    for (auto& c : chunks) listener(platform::AudioChunk{c, 16000});
    return {};
  }
  // With no WAV scripted the recording still ends, but with an error, which is how a test plays a
  // recording that captured nothing.
  std::expected<std::filesystem::path, platform::PlatformError> stop_recording() override {
    if (!recording_) return std::unexpected(platform::PlatformError::device_unavailable("not recording"));
    recording_ = false;
    if (!wav) return std::unexpected(platform::PlatformError::device_unavailable("no audio captured"));
    return *wav;
  }
  bool is_recording() const override { return recording_; }

 private:
  bool recording_ = false;
};

// The sign flips on each sample, so RMS and peak both equal the amplitude: tone(4, 8000) gives
// 8000, -8000, 8000, -8000.
std::vector<std::int16_t> tone(std::size_t n, std::int16_t amplitude) {
  std::vector<std::int16_t> out(n);
  for (std::size_t i = 0; i < n; ++i) out[i] = static_cast<std::int16_t>(i % 2 == 0 ? amplitude : -amplitude);
  return out;
}

// Sets up a turn that succeeds: settled engines, speech present, one loud chunk and a WAV on disk.
// Each test then changes just the part it is about.
class VoiceTurn : public ::testing::Test {
 protected:
  VoiceTurn() {
    capture_.wav = dir_ / "turn.wav";
    auto writer = platform::WavWriter::create(*capture_.wav, 1, 16000);
    // 16000 samples at 16 kHz make one second of audio. The slow transcription test depends on
    // this length for its 20 s limit.
    for (int i = 0; i < 16000; ++i) (void)writer->write_sample(0.2f);
    (void)writer->finalize();
    capture_.chunks = {tone(1600, 8000)};  // loud enough to count as audio
  }

  // Reads ui_ at the time of the call, so a test can put in a fresh recorder for its next session
  // while an earlier session keeps the old one. The live loop is off by default, which keeps
  // partial texts out of the exact event lists.
  std::shared_ptr<VoiceSession> session(VoiceSessionKind kind = VoiceSessionKind::Hero, bool live = false) {
    return std::make_shared<VoiceSession>(kind, transcriber_, detector_, ui_, sink_,
                                          VoiceSessionOptions{clock_, live});
  }

  test::TempDir dir_;
  std::shared_ptr<VirtualClock> clock_ = std::make_shared<VirtualClock>();
  std::shared_ptr<FakeTranscriber> transcriber_ = std::make_shared<FakeTranscriber>();
  std::shared_ptr<FakeDetector> detector_ = std::make_shared<FakeDetector>();
  std::shared_ptr<RecordingUi> ui_ = std::make_shared<RecordingUi>();
  std::shared_ptr<FakeSink> sink_ = std::make_shared<FakeSink>();
  FakeCapture capture_;
};

TEST_F(VoiceTurn, HeroTurnDeliversAndReportsOnceAfterItsHudStates) {
  auto s = session();
  ASSERT_TRUE(s->start(capture_));
  ASSERT_TRUE(s->start(capture_));  // a second start changes nothing
  // One warm-up after two starts shows that the second call did not run the start sequence again.
  EXPECT_EQ(transcriber_->warm_ups.load(), 1);
  clock_->advance(2400ms);
  const auto outcome = s->release(capture_);
  EXPECT_EQ(outcome, (DeliveryOutcome{DeliveryOutcome::Kind::Sent, {}, "Final words."}));
  EXPECT_EQ(sink_->delivered, std::vector<std::string>{"Final words."});
  // The whole list is compared, so an extra, missing or reordered event fails the test. The hold
  // is the 2400 ms by which the clock was advanced between start and release.
  EXPECT_EQ(ui_->events(), (std::vector<std::string>{
                               R"(hud {"tag":"listening"})",
                               "warming false",
                               R"(hud {"tag":"processing","transcript":""})",
                               R"(hud {"tag":"processing","transcript":"Final words."})",
                               R"(hud {"tag":"routed","result":{"recipient":"Assistant","channel":"assistant","summary":"Sent"}})",
                               R"(ended {"outcome":"completed","holdMs":2400})",
                           }));
}

// An error from the sink does not turn the turn into a failed one. The outcome stays Sent and the
// report says completed; the error shows on the HUD alone, and there is still just one report.
TEST_F(VoiceTurn, HandOffErrorIsReportedCompletedBeforeTheErrorShows) {
  sink_->answer = std::unexpected(std::string("Finish setting up Kelu to start delegating"));
  auto s = session();
  ASSERT_TRUE(s->start(capture_));
  clock_->advance(1s);
  EXPECT_EQ(s->release(capture_).kind, DeliveryOutcome::Kind::Sent);
  const auto events = ui_->events();
  ASSERT_GE(events.size(), 2u);
  EXPECT_EQ(events[events.size() - 2], R"(ended {"outcome":"completed","holdMs":1000})");
  EXPECT_EQ(events.back(), R"(hud {"tag":"error","message":"Finish setting up Kelu to start delegating","brief":false})");
  EXPECT_EQ(ui_->ended().size(), 1u);
}

// The script alters the working setup before the turn starts. The ended text is bare JSON, as
// ended() returns it, while last_hud keeps its "hud " prefix because it is compared with a raw
// event.
struct FailureCase {
  const char* name;
  std::function<void(FakeCapture&, FakeTranscriber&, FakeDetector&)> script;
  std::chrono::milliseconds hold;
  const char* ended;
  const char* last_hud;
};

// WithParamInterface adds the parameter alone. TestWithParam would bring in a second
// ::testing::Test base beside the one that VoiceTurn already has.
class VoiceTurnFailure : public VoiceTurn, public ::testing::WithParamInterface<FailureCase> {};

TEST_P(VoiceTurnFailure, EndsWithTheSpecifiedOutcomeAndHud) {
  // This has to come before start(), because the capture plays its chunks during that call.
  GetParam().script(capture_, *transcriber_, *detector_);
  auto s = session();
  ASSERT_TRUE(s->start(capture_));
  clock_->advance(GetParam().hold);
  EXPECT_EQ(s->release(capture_).kind, DeliveryOutcome::Kind::Empty);
  EXPECT_EQ(ui_->ended(), std::vector<std::string>{GetParam().ended});
  const auto events = ui_->events();
  // The report goes out before the HUD state that follows the failure.
  const auto ended_at = std::find_if(events.begin(), events.end(), [](auto& e) { return e.starts_with("ended "); });
  // These two checks end the test on failure, since the comparison after them would otherwise read
  // past the last event.
  ASSERT_NE(ended_at, events.end());
  ASSERT_NE(ended_at + 1, events.end());
  EXPECT_EQ(*(ended_at + 1), GetParam().last_hud);
  EXPECT_TRUE(sink_->delivered.empty());
}

// The first two rows share a script and differ in the hold alone: 200 ms is reported as too_short
// and 900 ms as failed, with the border at 500 ms. The engine error stays failed even at 100 ms,
// because just the audio failures are reclassified. A missing WAV hides the HUD, while a recording
// that exists but is too quiet shows a message; its amplitude of 20 is about −64 dBFS.
INSTANTIATE_TEST_SUITE_P(
    Cases, VoiceTurnFailure,
    ::testing::Values(
        FailureCase{"tap_without_audio", [](auto& capture, auto&, auto&) { capture.wav.reset(); }, 200ms,
                    R"({"outcome":"too_short","holdMs":200})", R"(hud {"tag":"hidden"})"},
        FailureCase{"no_audio", [](auto& capture, auto&, auto&) { capture.wav.reset(); }, 900ms,
                    R"({"outcome":"failed","failureReason":"no_audio","holdMs":900})", R"(hud {"tag":"hidden"})"},
        FailureCase{"silence", [](auto& capture, auto&, auto&) { capture.chunks = {tone(1600, 20)}; }, 3s,
                    R"({"outcome":"failed","failureReason":"no_audio","holdMs":3000})",
                    R"(hud {"tag":"error","message":"No audio detected — check your microphone","brief":true})"},
        FailureCase{"no_speech", [](auto&, auto&, auto& detector) { detector.speech = false; }, 3s,
                    R"({"outcome":"failed","failureReason":"no_speech","holdMs":3000})",
                    R"(hud {"tag":"error","message":"No audible speech detected – please try again","brief":true})"},
        FailureCase{"blank_transcript",
                    [](auto&, auto& transcriber, auto&) { transcriber.final_result = std::string(" [BLANK_AUDIO] "); },
                    3s,
                    R"({"outcome":"failed","failureReason":"no_speech","holdMs":3000})", R"(hud {"tag":"hidden"})"},
        FailureCase{"engine_error",
                    [](auto&, auto& transcriber, auto&) {
                      // The engine's own wording does not reach the user; the HUD shows a fixed
                      // message instead.
                      transcriber.final_result = std::unexpected(std::string("whisper inference failed: FailedToEncode"));
                    },
                    100ms, R"({"outcome":"failed","failureReason":"transcribe_failed","holdMs":100})",
                    R"(hud {"tag":"error","message":"Couldn't transcribe — please try again","brief":true})"}),
    [](const auto& info) { return std::string(info.param.name); });

// The test does not advance the clock itself, so the 120 s measured below were added by the
// release while it waited for the engines.
TEST_F(VoiceTurn, EnginesThatNeverSettleTimeOutAfterTheBound) {
  transcriber_->settled = false;
  auto s = session();
  ASSERT_TRUE(s->start(capture_));
  EXPECT_TRUE(s->warming());
  EXPECT_EQ(s->release(capture_).kind, DeliveryOutcome::Kind::Empty);
  // A new VirtualClock supplies the starting instant, which relies on such clocks beginning at the
  // same instant.
  EXPECT_GE(clock_->instant() - VirtualClock().instant(), 120s);
  EXPECT_EQ(ui_->events().back(),
            R"(hud {"tag":"error","message":"Still warming up — please try again in a minute","brief":true})");
  ASSERT_EQ(ui_->ended().size(), 1u);
  // The comparison stops before holdMs, so the exact hold is left open.
  EXPECT_TRUE(ui_->ended()[0].starts_with(R"({"outcome":"failed","failureReason":"transcribe_failed")"));
}

TEST_F(VoiceTurn, EscapeDuringTheWarmUpWaitCancelsWithoutDelivery) {
  // The detector is held back here and the transcriber in the time-out test; either one alone is
  // enough to make the release wait.
  detector_->settled = false;
  auto s = session();
  ASSERT_TRUE(s->start(capture_));
  // start() puts the session's flag into this slot, so it has to be fetched after the start. The
  // flag is already set when the release begins, so the release must not clear it on entry.
  live_transcribe_stop_slot().get()->store(true);  // what the Escape handler does
  EXPECT_EQ(s->release(capture_).kind, DeliveryOutcome::Kind::Empty);
  EXPECT_EQ(ui_->ended().size(), 1u);
  EXPECT_TRUE(ui_->ended()[0].starts_with(R"({"outcome":"cancelled")"));
  EXPECT_TRUE(s->warming());  // left set: no "warming false" follows a cancel
  EXPECT_TRUE(sink_->delivered.empty());
}

// The engine still answers "Final words." after the flag is set, so the release has to look at the
// flag again once the transcription returns and before it delivers.
TEST_F(VoiceTurn, EscapeDuringAHeroFinalTranscriptionDropsTheTranscript) {
  auto s = session();
  transcriber_->during_final = [&] { s->stop_flag()->store(true); };
  ASSERT_TRUE(s->start(capture_));
  EXPECT_EQ(s->release(capture_).kind, DeliveryOutcome::Kind::Empty);
  EXPECT_TRUE(sink_->delivered.empty());
  EXPECT_TRUE(ui_->ended()[0].starts_with(R"({"outcome":"cancelled")"));
}

TEST_F(VoiceTurn, SlowFinalTranscriptionTimesOut) {
  // The engine takes longer than the 20 s limit of a one-second recording.
  // Its worker outlives the release, so what it waits on is shared with it.
  struct Gate {
    std::mutex m;
    std::condition_variable cv;
    bool finish = false;
    bool worker_done = false;
  };
  auto gate = std::make_shared<Gate>();
  transcriber_->during_final = [gate, clock = clock_] {
    // The clock passes the 20 s limit before the hook blocks, so the release has to give up while
    // the engine is still inside its call.
    clock->advance(21s);
    std::unique_lock lock(gate->m);
    gate->cv.wait(lock, [&] { return gate->finish; });
    gate->worker_done = true;
    gate->cv.notify_all();
  };
  auto s = session();
  ASSERT_TRUE(s->start(capture_));
  EXPECT_EQ(s->release(capture_).kind, DeliveryOutcome::Kind::Empty);
  EXPECT_EQ(ui_->events().back(), R"(hud {"tag":"error","message":"Couldn't transcribe — please try again","brief":true})");
  // The worker is let go after the release has been checked. wait_for gives up the mutex while it
  // waits, which the worker needs in order to see finish and set worker_done; the test does not
  // end before the hook is through.
  std::unique_lock lock(gate->m);
  gate->finish = true;
  gate->cv.notify_all();
  EXPECT_TRUE(gate->cv.wait_for(lock, 10s, [&] { return gate->worker_done; }));
}

// With a practice sink set, the transcript goes there and the normal sink gets nothing. The
// outcome kind is Practice, although the engines and the microphone work as in a normal turn.
TEST_F(VoiceTurn, PracticeTurnGoesToTheTutorialOnly) {
  struct Tutorial final : PracticeSink {
    std::vector<std::string> got;
    void deliver(const std::string& t) override { got.push_back(t); }
  };
  auto tutorial = std::make_shared<Tutorial>();
  auto s = session();
  s->set_practice(tutorial);
  ASSERT_TRUE(s->start(capture_));
  EXPECT_EQ(s->release(capture_), (DeliveryOutcome{DeliveryOutcome::Kind::Practice, {}, "Final words."}));
  EXPECT_EQ(tutorial->got, std::vector<std::string>{"Final words."});
  EXPECT_TRUE(sink_->delivered.empty());
  // The next-to-last event is the hidden HUD, in the place where a delivered hero turn shows its
  // routed state.
  EXPECT_EQ(ui_->events()[ui_->events().size() - 2], R"(hud {"tag":"hidden"})");
}

TEST_F(VoiceTurn, DictationIntoASecureFieldIsRefused) {
  auto s = session(VoiceSessionKind::Dictation);
  ASSERT_TRUE(s->start(capture_));
  bool inserted = false;
  // The target is a pair of callbacks, one that classifies the focused field and one that inserts
  // text. Since inserted stays false, the class has to be checked before the insertion is tried.
  DictationTarget target{[] { return platform::FieldClass::Secure; },
                         [&](const std::string&) -> std::expected<platform::InsertStrategy, std::string> {
                           inserted = true;
                           return platform::InsertStrategy::SendInput;
                         }};
  clock_->advance(2s);
  EXPECT_EQ(s->release(capture_, target).kind, DeliveryOutcome::Kind::RefusedSecure);
  EXPECT_FALSE(inserted);
  EXPECT_EQ(ui_->ended(), std::vector<std::string>{R"({"outcome":"failed","failureReason":"insert_blocked","holdMs":2000})"});
  EXPECT_EQ(ui_->events().front(), R"(hud {"tag":"dictationListening"})");
}

TEST_F(VoiceTurn, MicrophoneThatFailsToStartReturnsItsText) {
  // This turn starts normally and stays active, so the stop slot holds its flag when the second
  // session fails on the same microphone.
  auto running = session(VoiceSessionKind::Dictation);
  ASSERT_TRUE(running->start(capture_));
  capture_.start_error = "already recording";
  // A fresh recorder makes the first event checked below belong to the second session, not to the
  // one already running.
  ui_ = std::make_shared<RecordingUi>();
  auto s = session();
  auto started = s->start(capture_);
  // Escape still reaches the turn that holds the microphone.
  EXPECT_EQ(live_transcribe_stop_slot().get(), running->stop_flag());
  ASSERT_FALSE(started.has_value());
  // The prefix comes from the platform error; the script supplied just "already recording".
  EXPECT_EQ(started.error(), "device unavailable: already recording");
  EXPECT_FALSE(s->started());
  // The listening state is shown before the microphone is opened, so it is there even though the
  // start failed.
  EXPECT_EQ(ui_->events().front(), R"(hud {"tag":"listening"})");
}

TEST_F(VoiceTurn, LiveLoopEmitsPartialsOnceEnoughAudioArrived) {
  // 9000 samples are about 0.56 s at 16 kHz, against 0.1 s in the fixture's default chunk.
  capture_.chunks = {tone(9000, 8000)};
  auto s = session(VoiceSessionKind::Hero, true);
  ASSERT_TRUE(s->start(capture_));
  // The live loop runs on its own thread, so the test waits in real time for its first partial
  // text.
  ASSERT_TRUE(ui_->wait_for("partial live words"));
  EXPECT_TRUE(s->capture()->speech_seen.load());
  EXPECT_EQ(s->capture()->latest_partial_transcript(), "live words");
  s->release(capture_);
  EXPECT_EQ(ui_->ended().size(), 1u);
}

// A live pass that is still running when the key is let go: the final
// transcription starts without waiting for it, the pass is told to give up,
// and whatever it still answers never reaches the UI (whose shell may be gone
// by then). Dropping the session waits for the loop.
TEST_F(VoiceTurn, ReleaseGivesUpARunningLivePassInsteadOfWaitingForIt) {
  capture_.chunks = {tone(9000, 8000)};
  // Guards the flags and the order list, because the live pass and the final transcription run on
  // different threads. The hooks capture these locals by reference, so the loop must have ended
  // before the test returns.
  std::mutex mutex;
  std::condition_variable changed;
  bool live_running = false;
  bool final_started = false;
  bool stop_seen = false;
  std::vector<std::string> order;
  transcriber_->during_live = [&](const std::stop_token& stop) {
    std::unique_lock lock(mutex);
    // live_running is not cleared again, so later passes return at once and the order list gets a
    // single live entry.
    if (live_running) return;  // only the first pass is held
    live_running = true;
    changed.notify_all();
    // Held until the final transcription has begun; a release that waited
    // for this pass would leave it here until the deadline.
    changed.wait_for(lock, 10s, [&] { return final_started; });
    // Read after the wait, so it is true only if the release has asked the pass to stop by the
    // time the pass resumes.
    stop_seen = stop.stop_requested();
    order.emplace_back("live pass returned");
  };
  transcriber_->during_final = [&] {
    std::lock_guard lock(mutex);
    final_started = true;
    order.emplace_back("final started");
    changed.notify_all();
  };
  auto s = session(VoiceSessionKind::Hero, true);
  ASSERT_TRUE(s->start(capture_));
  {
    // Makes sure a pass is inside the engine before the key is let go. Without this wait the
    // release could come first, and nothing would be tested.
    std::unique_lock lock(mutex);
    ASSERT_TRUE(changed.wait_for(lock, 10s, [&] { return live_running; }));
  }
  const auto outcome = s->release(capture_);
  // Once the loop has ended, order and stop_seen no longer change, so the checks below can read
  // them without the mutex.
  s.reset();
  EXPECT_EQ(outcome.kind, DeliveryOutcome::Kind::Sent);
  EXPECT_EQ(outcome.transcript, "Final words.");
  EXPECT_EQ(order, (std::vector<std::string>{"final started", "live pass returned"}));
  EXPECT_TRUE(stop_seen);
  // The held pass still returned "live words" after the release, so this shows that a late answer
  // is dropped.
  for (const auto& e : ui_->events()) EXPECT_FALSE(e.starts_with("partial")) << e;
  EXPECT_EQ(ui_->ended().size(), 1u);
}

// The expected values fit level = (dB + 50) / 50. An RMS of 3277 / 32767 = 0.1 is −20 dBFS, which
// gives 30 / 50 = 0.6; full scale gives 1.
TEST(CaptureState, LevelsFollowTheDecibelScale) {
  const std::vector<std::int16_t> empty;
  // An empty chunk has no mean to take a logarithm of, so it needs an answer of its own, which is
  // 0.
  EXPECT_EQ(chunk_level(empty), 0.0f);
  EXPECT_EQ(chunk_level(tone(160, 32767)), 1.0f);
  EXPECT_NEAR(chunk_level(tone(160, 104)), 0.0f, 0.001f);  // rms 0.00317: −50 dBFS
  EXPECT_NEAR(chunk_level(tone(160, 3277)), 0.6f, 0.001f);  // −20 dBFS
}

TEST(CaptureState, KeepsTheLastTwentySecondsAndThePeak) {
  VoiceCaptureState state;
  // 320000 samples are 20 s at 16 kHz, so this chunk fills the window exactly. Its first sample is
  // a marker that shows when the oldest audio is dropped.
  std::vector<std::int16_t> first(320000, 100);
  first[0] = 32767;
  state.add_chunk(first);
  EXPECT_EQ(state.snapshot_samples().front(), 1.0f);
  // One more sample pushes out exactly one, the marker, so the front becomes the 100 behind it and
  // the size stays the same.
  state.add_chunk(std::vector<std::int16_t>{-32767});
  auto samples = state.snapshot_samples();
  ASSERT_EQ(samples.size(), 320000u);
  EXPECT_EQ(samples.front(), 100.0f / 32767.0f);
  EXPECT_EQ(samples.back(), -1.0f);
  // 40 chunks of 16000 make 640000 samples, twice the window, so nothing of the earlier audio is
  // left in it.
  for (int i = 0; i < 40; ++i) state.add_chunk(std::vector<std::int16_t>(16000, 7));
  EXPECT_EQ(state.snapshot_samples().size(), 320000u);
  EXPECT_EQ(state.snapshot_samples().back(), 7.0f / 32767.0f);
  EXPECT_GT(state.peak_level(), 0.0f);
  // The window now holds samples of 7, quieter than the amplitude of 20 that counts as silence in
  // the failure table. The capture is still not silent, so the verdict rests on the peak of the
  // whole recording and not on the window.
  EXPECT_FALSE(state.capture_is_silent());
}

// The expected values fit audio / 0.85 + 5 s with a floor of 20 s. For 17 s that is 20 + 5 = 25 s;
// 12.75 s gives 15 + 5 = 20 s, the point where the two rules meet; 5 s would give under 11 s, so
// the floor applies.
TEST(FinalLimit, IsTheLargerOfTwentySecondsAndTheAudioRule) {
  EXPECT_EQ(final_transcribe_limit(5.0), 20s);
  EXPECT_EQ(final_transcribe_limit(12.75), 20s);
  EXPECT_EQ(final_transcribe_limit(17.0), 25s);
  EXPECT_EQ(final_transcribe_limit(40.0), std::chrono::nanoseconds(52'058'823'529));
  EXPECT_EQ(final_transcribe_limit(0.0), 20s);
  // NaN fails ordinary comparisons and has no valid integer duration, so it must end up at the
  // floor before any conversion.
  EXPECT_EQ(final_transcribe_limit(std::nan("")), 20s);
}

// The border is exclusive: 499 ms is too short and 500 ms is not. A reclassified end loses its
// failure reason, and a transcription failure comes back unchanged however short the hold.
TEST(ShortHold, OnlyEarlyAudioFailuresBecomeTooShort) {
  const TurnEnded no_audio{std::nullopt, TurnOutcome::Failed, TurnFailureReason::NoAudio};
  const TurnEnded failed{std::nullopt, TurnOutcome::Failed, TurnFailureReason::TranscribeFailed};
  EXPECT_EQ(reclassify_short_hold(no_audio, 499ms).outcome, TurnOutcome::TooShort);
  EXPECT_FALSE(reclassify_short_hold(no_audio, 499ms).failure_reason.has_value());
  EXPECT_EQ(reclassify_short_hold(no_audio, 500ms).outcome, TurnOutcome::Failed);
  EXPECT_EQ(reclassify_short_hold(failed, 10ms), failed);
}

}  // namespace
}  // namespace tallowmere::app

namespace tallowmere::app {
namespace {

// Every row of a dictation's stop record: the release hands back the
// transcript or the reason, the end and the hold, and reports nothing
// through the UI sink.
TEST_F(VoiceTurn, DictationReleaseAnswersEveryStopRecordRow) {
  // The name labels failed checks and also picks out two rows for special steps in the loop, so
  // renaming those rows means changing the loop too. The reply is compared as a whole, so a key
  // that should be absent counts as well.
  struct Row {
    const char* name;
    std::function<void(FakeCapture&, FakeTranscriber&, FakeDetector&)> script;
    std::chrono::milliseconds hold;
    const char* reply;
  };
  // The reason and the end are separate answers. A missing recording, a blank transcript and an
  // engine error have an end but no reason, and an escape while warming gives noAudioDetected
  // beside a cancelled end. A successful reply has neither.
  const Row rows[] = {
      {"transcript", [](auto&, auto&, auto&) {}, 2400ms, R"({"text":"Final words.","holdMs":2400})"},
      {"silent tap", [](auto& capture, auto&, auto&) { capture.chunks = {tone(1600, 20)}; }, 200ms,
       R"({"text":"","reason":"noAudioDetected","end":{"outcome":"too_short","holdMs":200},"holdMs":200})"},
      {"silence", [](auto& capture, auto&, auto&) { capture.chunks = {tone(1600, 20)}; }, 3s,
       R"({"text":"","reason":"noAudioDetected","end":{"outcome":"failed","failureReason":"no_audio","holdMs":3000},"holdMs":3000})"},
      {"no recording", [](auto& capture, auto&, auto&) { capture.wav.reset(); }, 900ms,
       R"({"text":"","end":{"outcome":"failed","failureReason":"no_audio","holdMs":900},"holdMs":900})"},
      {"no speech", [](auto&, auto&, auto& detector) { detector.speech = false; }, 3s,
       R"({"text":"","reason":"noSpeechDetected","end":{"outcome":"failed","failureReason":"no_speech","holdMs":3000},"holdMs":3000})"},
      {"blank transcript", [](auto&, auto& transcriber, auto&) { transcriber.final_result = std::string(" [BLANK_AUDIO] "); },
       3s, R"({"text":"","end":{"outcome":"failed","failureReason":"no_speech","holdMs":3000},"holdMs":3000})"},
      {"engine error",
       [](auto&, auto& transcriber, auto&) { transcriber.final_result = std::unexpected(std::string("FailedToEncode")); },
       1s, R"({"text":"","end":{"outcome":"failed","failureReason":"transcribe_failed","holdMs":1000},"holdMs":1000})"},
      // The engines never settle: the wait gives up after 120 s of the
      // virtual clock.
      {"warm-up bound", [](auto&, auto& transcriber, auto&) { transcriber.settled = false; }, 1s,
       R"({"text":"","reason":"warmupTimedOut","end":{"outcome":"failed","failureReason":"transcribe_failed","holdMs":1000},"holdMs":1000})"},
      {"escape while warming",
       [](auto&, auto&, auto& detector) { detector.settled = false; },
       1s, R"({"text":"","reason":"noAudioDetected","end":{"outcome":"cancelled","holdMs":1000},"holdMs":1000})"},
  };
  for (const Row& row : rows) {
    // The rows share one fixture, so whatever an earlier script may have changed is put back
    // before the next script runs.
    capture_ = FakeCapture{};
    capture_.wav = dir_ / "turn.wav";
    capture_.chunks = {tone(1600, 8000)};
    transcriber_->settled = true;
    transcriber_->final_result = std::string("Final words.");
    detector_->settled = true;
    detector_->speech = true;
    ui_ = std::make_shared<RecordingUi>();
    row.script(capture_, *transcriber_, *detector_);
    auto s = session(VoiceSessionKind::Dictation);
    ASSERT_TRUE(s->start(capture_)) << row.name;
    // What the Escape handler does while the release waits.
    if (std::string_view(row.name) == "escape while warming") s->stop_flag()->store(true);
    clock_->advance(row.hold);
    // The clock keeps running from row to row, so the warm-up bound is measured from here and not
    // from the clock's beginning.
    const auto before = clock_->instant();
    // The hold is fixed when the release begins: the warm-up row reports 1000 ms although its
    // release then waits for 120 s.
    EXPECT_EQ(json::dump(stop_reply(s->release_dictation(capture_))), row.reply) << row.name;
    if (std::string_view(row.name) == "warm-up bound") {
      EXPECT_GE(clock_->instant() - before, 120s);
    }
    EXPECT_TRUE(ui_->ended().empty()) << row.name;
    EXPECT_TRUE(sink_->delivered.empty()) << row.name;
  }
}

}  // namespace
}  // namespace tallowmere::app
