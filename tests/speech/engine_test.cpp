// The transcription engine and the voice-activity detector against real
// model files: the generated canned-transcript whisper model and the Silero
// model, in temporary data folders.
#include <gtest/gtest.h>

#include <cmath>
#include <atomic>
#include <fstream>
#include <future>
#include <stop_token>

#include "platform/audio_wav.h"
#include "support/fake_service.h"
#include "support/speech_fixtures.h"
#include "support/temp_dir.h"
#include "transcription/local_transcriber.h"
#include "util/log.h"
#include "vad/silero_vad.h"

namespace tallowmere {
namespace {

using transcription::EngineConfig;
using transcription::make_local_transcriber;

// A host where nothing listens: every download fails at once.
model_provisioning::ModelSources unreachable() { return {"http://127.0.0.1:9"}; }

class EngineTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    models_ = new test::TempDir();
    // 128 dimensions make the file larger than the base model's 10 MiB minimum.
    ASSERT_TRUE(test::generate_whisper_model(*models_ / "canned.bin", {{0.0, 1.5, "Testing one two."}}, "tiny128"));
    ASSERT_TRUE(test::generate_whisper_model(*models_ / "other.bin", {{0.0, 1.5, "Another model."}}, "tiny128"));
  }
  static void TearDownTestSuite() {
    delete models_;
    models_ = nullptr;
  }
  void install_model() {
    std::filesystem::copy_file(*models_ / "canned.bin", dir_ / "ggml-base.en.bin");
  }
  EngineConfig config() const { return EngineConfig{dir_.path(), unreachable(), {}, nullptr, 1}; }

  static test::TempDir* models_;
  test::TempDir dir_;
};
test::TempDir* EngineTest::models_ = nullptr;

TEST_F(EngineTest, ShortBuffersAreEmptyWithoutTouchingTheModel) {
  auto engine = make_local_transcriber(config());
  const std::vector<float> short_buffer(7999, 0.1f);
  EXPECT_EQ(engine->transcribe(short_buffer).value(), "");
  EXPECT_FALSE(engine->state()->current_context());
  install_model();
  const std::vector<float> enough(8000, 0.0f);
  EXPECT_EQ(engine->transcribe(enough).value(), "Testing one two.");
  EXPECT_TRUE(engine->is_settled());
}

TEST_F(EngineTest, WarmUpWithoutAModelSettlesAsUnavailableAndALaterOneRecovers) {
  auto engine = make_local_transcriber(config());
  EXPECT_FALSE(engine->is_settled());
  transcription::warm_up_transcriber(engine->state());
  EXPECT_TRUE(engine->state()->unavailable.load());
  EXPECT_TRUE(engine->is_settled());
  // While unavailable, a transcription tries the load again on the caller's thread.
  auto failed = engine->transcribe(std::vector<float>(8000, 0.0f));
  ASSERT_FALSE(failed.has_value());
  EXPECT_TRUE(failed.error().starts_with("GET http://127.0.0.1:9/")) << failed.error();
  install_model();
  transcription::warm_up_transcriber(engine->state());
  EXPECT_FALSE(engine->state()->unavailable.load());
  EXPECT_TRUE(engine->state()->current_context());
}

TEST_F(EngineTest, ModelFileThatIsNotAModelFailsToLoad) {
  std::ofstream(dir_ / "ggml-base.en.bin", std::ios::binary) << std::string(11 * 1024 * 1024, 'x');
  auto engine = make_local_transcriber(config());
  auto result = engine->transcribe(std::vector<float>(16000, 0.0f));
  ASSERT_FALSE(result.has_value());
  EXPECT_EQ(result.error(), "whisper model load failed: InitError");
}

TEST_F(EngineTest, TruncatedModelFileFailsToLoad) {
  const auto size = std::filesystem::file_size(*models_ / "canned.bin");
  std::ifstream in(*models_ / "canned.bin", std::ios::binary);
  std::string bytes(size - 4096, '\0');
  in.read(bytes.data(), static_cast<std::streamsize>(bytes.size()));
  std::ofstream(dir_ / "ggml-base.en.bin", std::ios::binary) << bytes;
  auto engine = make_local_transcriber(config());
  auto result = engine->transcribe(std::vector<float>(16000, 0.0f));
  ASSERT_FALSE(result.has_value());
  EXPECT_EQ(result.error(), "whisper model load failed: InitError");
}

TEST_F(EngineTest, TranscribesWavFilesOfAnyLayoutAndSurvivesBrokenSamples) {
  install_model();
  auto engine = make_local_transcriber(config());
  // Stereo 44.1 kHz float with NaN and infinite samples in it.
  const auto path = dir_ / "odd.wav";
  {
    auto writer = platform::WavWriter::create(path, 2, 44100);
    ASSERT_TRUE(writer.has_value());
    for (int i = 0; i < 44100; ++i) {
      const float s = i % 1000 == 0 ? std::nanf("") : (i % 777 == 0 ? INFINITY : 0.01f);
      (void)writer->write_sample(s);
      (void)writer->write_sample(-s);
    }
    ASSERT_TRUE(writer->finalize());
  }
  EXPECT_EQ(engine->transcribe_wav(path).value(), "Testing one two.");

  std::ofstream(dir_ / "zero.wav", std::ios::binary) << std::string("RIFF\x24\0\0\0WAVEfmt \x10\0\0\0\x01\0\0\0", 24);
  auto bad = engine->transcribe_wav(dir_ / "zero.wav");
  ASSERT_FALSE(bad.has_value());
  EXPECT_TRUE(bad.error().starts_with("wav: ")) << bad.error();
  EXPECT_FALSE(engine->transcribe_wav(dir_ / "missing.wav").has_value());
}

// Every voice start asks for a warm-up; only a model that has not had one
// runs the warm-up transcription (start-up's, or the first after a swap).
TEST_F(EngineTest, WarmsEachLoadedModelOnceHoweverOftenAsked) {
  install_model();
  auto engine = make_local_transcriber(config());
  auto runs = std::make_shared<std::atomic<int>>(0);
  log::set_console_sink([runs](std::string_view line) {
    if (line.find("gpu pipeline warm-up complete") != std::string_view::npos) ++*runs;
  });
  for (int i = 0; i < 3; ++i) transcription::warm_up_transcriber(engine->state());
  EXPECT_EQ(runs->load(), 1);
  // A model put in the slot (the high-accuracy swap, its revert) is new.
  auto other = transcription::load_whisper_context(dir_ / "ggml-base.en.bin");
  ASSERT_TRUE(other.has_value());
  engine->state()->replace_context(std::move(*other));
  for (int i = 0; i < 2; ++i) transcription::warm_up_transcriber(engine->state());
  EXPECT_EQ(runs->load(), 2);
  log::set_console_sink(nullptr);
}

// The decoding state a transcription leaves for the next one belongs to its
// model: after a swap the new model's own text comes back, every time.
TEST_F(EngineTest, TranscriptionsAfterASwapUseTheNewModel) {
  install_model();
  auto engine = make_local_transcriber(config());
  const std::vector<float> audio(16000, 0.0f);
  for (int i = 0; i < 2; ++i) EXPECT_EQ(engine->transcribe(audio).value(), "Testing one two.");
  auto other = transcription::load_whisper_context(*models_ / "other.bin");
  ASSERT_TRUE(other.has_value());
  engine->state()->replace_context(std::move(*other));
  for (int i = 0; i < 2; ++i) EXPECT_EQ(engine->transcribe(audio).value(), "Another model.");
  std::stop_source left_alone;
  EXPECT_EQ(engine->transcribe_until(audio, left_alone.get_token()).value(), "Another model.");
}

TEST_F(EngineTest, ATranscriptionGivenUpAnswersAnError) {
  install_model();
  auto engine = make_local_transcriber(config());
  const std::vector<float> audio(16000, 0.0f);
  std::stop_source left_alone;
  EXPECT_EQ(engine->transcribe_until(audio, left_alone.get_token()).value(), "Testing one two.");
  std::stop_source given_up;
  given_up.request_stop();
  auto result = engine->transcribe_until(audio, given_up.get_token());
  ASSERT_FALSE(result.has_value());
  EXPECT_EQ(result.error(), "transcription given up");
  // Short buffers stay empty texts, given up or not.
  EXPECT_EQ(engine->transcribe_until(std::vector<float>(7999, 0.1f), given_up.get_token()).value(), "");
}

TEST(WhisperThreads, FollowTheProcessorRule) {
  const std::vector<std::pair<unsigned, int>> cases = {{0, 1}, {1, 1}, {2, 1}, {3, 2}, {4, 2},
                                                       {6, 4}, {12, 8}, {32, 8}};
  for (auto [n, expected] : cases) EXPECT_EQ(transcription::whisper_thread_count(n), expected) << n;
}

class VadTest : public ::testing::Test {
 protected:
  std::shared_ptr<vad::SileroVad> detector(bool with_model) {
    if (with_model) std::filesystem::copy_file(test::silero_model_path(), dir_ / "silero_vad.onnx");
    return vad::make_silero_vad(vad::VadConfig{dir_.path(), unreachable(), {}});
  }
  test::TempDir dir_;
};

TEST_F(VadTest, FailsOpenUntilLoadedAndJudgesSpeechOnceLoaded) {
  auto vad = detector(true);
  EXPECT_FALSE(vad->contains_speech({}));
  EXPECT_TRUE(vad->contains_speech(std::vector<float>(100, 0.0f)));
  EXPECT_FALSE(vad->is_settled());
  vad::load_vad_model(vad->state());
  ASSERT_TRUE(vad->is_settled());
  EXPECT_FALSE(vad->state()->load_failed.load());

  EXPECT_FALSE(vad->contains_speech(std::vector<float>(16000, 0.0f)));
  EXPECT_FALSE(vad->contains_speech(std::vector<float>(100, 0.0f)));  // one padded frame
  EXPECT_FALSE(vad->contains_speech(std::vector<float>(3000, std::nanf(""))));

  auto speech_wav = test::speak_to_wav(dir_ / "speech.wav", "Hello there, this is a test of the speech gate.");
  ASSERT_TRUE(speech_wav.has_value()) << "espeak-ng or sox missing";
  auto speech = platform::read_wav(*speech_wav);
  ASSERT_TRUE(speech.has_value());
  EXPECT_TRUE(vad->contains_speech(speech->samples));
}

TEST_F(VadTest, UnloadableModelDisablesTheGateForGood) {
  std::ofstream(dir_ / "silero_vad.onnx", std::ios::binary) << std::string(2 * 1024 * 1024, 'x');
  auto vad = detector(false);
  vad::load_vad_model(vad->state());
  EXPECT_TRUE(vad->state()->load_failed.load());
  EXPECT_TRUE(vad->is_settled());
  EXPECT_TRUE(vad->contains_speech(std::vector<float>(16000, 0.0f)));
  EXPECT_FALSE(vad->contains_speech({}));
}

TEST_F(VadTest, MissingModelThatCannotBeDownloadedDisablesTheGate) {
  auto vad = detector(false);
  vad::load_vad_model(vad->state());
  EXPECT_TRUE(vad->state()->load_failed.load());
  EXPECT_TRUE(vad->contains_speech(std::vector<float>(16000, 0.0f)));
}

// A model host that takes the request and never answers: letting go of the
// engines must end their downloads rather than leave a thread behind that
// outlives them (and the process's exit).
TEST(EngineLifetime, LettingGoOfTheEnginesEndsTheirDownloadsAndWaitsForThem) {
  using namespace std::chrono_literals;
  test::FakeService host;
  ASSERT_TRUE(host.start({}).has_value());
  host.on("GET", "/*", test::Reply::empty(200).after(1h));
  test::TempDir dir;
  const model_provisioning::ModelSources sources{host.base_url()};
  auto transcriber = make_local_transcriber(EngineConfig{dir.path(), sources, {}, nullptr, 1});
  auto detector = vad::make_silero_vad(vad::VadConfig{dir.path(), sources, {}});
  transcriber->start_warm_up();
  detector->ensure_loaded();
  ASSERT_TRUE(host.wait_for_requests(2));
  const std::weak_ptr<transcription::TranscriberState> transcriber_state = transcriber->state();
  const std::weak_ptr<vad::VadState> detector_state = detector->state();

  auto gone = std::async(std::launch::async, [&] {
    transcriber.reset();
    detector.reset();
  });
  ASSERT_EQ(gone.wait_for(60s), std::future_status::ready);
  // No thread holds on to them any more.
  EXPECT_TRUE(transcriber_state.expired());
  EXPECT_TRUE(detector_state.expired());
  EXPECT_TRUE(std::filesystem::is_empty(dir.path()));  // no partial model left
}


// The process-wide engines may still be held at the end (a turn, a wearable
// bridge): letting go of them must still end their background work, or a
// warm-up runs on inside whisper while the process exits.
TEST(EngineLifetime, ReleasingTheSharedEnginesEndsTheirWorkWhileOthersHoldThem) {
  using namespace std::chrono_literals;
  test::FakeService host;
  ASSERT_TRUE(host.start({}).has_value());
  host.on("GET", "/*", test::Reply::empty(200).after(1h));
  test::TempDir dir;
  const model_provisioning::ModelSources sources{host.base_url()};
  auto transcriber = transcription::transcription_engine(EngineConfig{dir.path(), sources, {}, nullptr, 1});
  auto detector = vad::vad_engine(vad::VadConfig{dir.path(), sources, {}});
  detector->ensure_loaded();
  ASSERT_TRUE(host.wait_for_requests(2));

  auto released = std::async(std::launch::async, [] {
    transcription::release_transcription_engine();
    vad::release_vad_engine();
  });
  ASSERT_EQ(released.wait_for(60s), std::future_status::ready);
  // Both downloads were ended rather than left running for their holders.
  EXPECT_TRUE(transcriber->is_settled());
  EXPECT_TRUE(detector->is_settled());
  EXPECT_FALSE(transcriber->run_in_background([](std::stop_token) {}));
  EXPECT_EQ(transcription::registered_transcriber(), nullptr);
}

}  // namespace
}  // namespace tallowmere
