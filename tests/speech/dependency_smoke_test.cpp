// The two inference libraries load what the speech engine gives them and
// answer as expected, before any of our own code is involved.
#include <gtest/gtest.h>
#include <onnxruntime_c_api.h>
#include <whisper.h>

#include <array>
#include <cstdint>
#include <string>
#include <vector>

#include "support/speech_fixtures.h"
#include "support/temp_dir.h"

namespace tallowmere::test {
namespace {

// Runs whisper and ONNX Runtime directly through their C interfaces on the CPU. The whisper test
// writes a model file generated from a list of segments, transcribes a synthetic signal with it
// and expects those segments back, both text and times. The Silero test opens the real model,
// feeds it one chunk of silence with a zeroed state and expects a low probability, passing each
// returned status through a small checker. Both libraries hand out raw objects, which each test
// releases itself at the end.
struct CannedCase {
  std::vector<CannedSegment> segments;
  std::string expected_text;
};

class WhisperCannedModel : public ::testing::TestWithParam<CannedCase> {};

TEST_P(WhisperCannedModel, TranscribesAnyAudioAsItsCannedSegments) {
  TempDir dir;
  const auto& param = GetParam();
  auto model = generate_whisper_model(dir / "ggml-tiny.bin", param.segments);
  ASSERT_TRUE(model.has_value());

  whisper_context_params cparams = whisper_context_default_params();
  cparams.use_gpu = false;
  cparams.flash_attn = false;
  whisper_context* ctx = whisper_init_from_file_with_params(model->c_str(), cparams);
  ASSERT_NE(ctx, nullptr);

  // 3 s of a quiet ramp: the canned model must ignore what it hears.
  std::vector<float> audio(3 * 16000);
  // Repeats every 100 samples, rising from 0 to 0.099.
  for (std::size_t i = 0; i < audio.size(); ++i) audio[i] = 0.001f * static_cast<float>(i % 100);
  whisper_full_params params = whisper_full_default_params(WHISPER_SAMPLING_GREEDY);
  params.n_threads = 2;
  params.print_progress = false;
  params.print_realtime = false;
  params.print_timestamps = false;
  ASSERT_EQ(whisper_full(ctx, params, audio.data(), static_cast<int>(audio.size())), 0);

  const int n = whisper_full_n_segments(ctx);
  // Fatal on a mismatch, because the loop below uses the same index into the expected segments.
  ASSERT_EQ(n, static_cast<int>(param.segments.size()));
  std::string text;
  for (int i = 0; i < n; ++i) {
    text += whisper_full_get_segment_text(ctx, i);
    // Whisper reports times in units of 10 ms. Adding 0.5 before the cast rounds to the nearest
    // unit: 1.5 s gives 150.5, which becomes 150.
    EXPECT_EQ(whisper_full_get_segment_t0(ctx, i), static_cast<int64_t>(param.segments[i].start * 100 + 0.5));
    EXPECT_EQ(whisper_full_get_segment_t1(ctx, i), static_cast<int64_t>(param.segments[i].end * 100 + 0.5));
  }
  EXPECT_EQ(text, param.expected_text);
  whisper_free(ctx);
}

// Segments are given without a leading space, but whisper's text for each one starts with it. That
// is why the expected texts begin with a space and the two-part case joins without a separator.
INSTANTIATE_TEST_SUITE_P(
    Transcripts, WhisperCannedModel,
    ::testing::Values(CannedCase{{{0.0, 1.5, "Hello world."}}, " Hello world."},
                      // A repeated word needs its own vocab entry to keep the chain going.
                      CannedCase{{{0.5, 2.0, "go go go now"}}, " go go go now"},
                      CannedCase{{{0.0, 1.0, "First part."}, {1.2, 2.4, "Second part."}},
                                 " First part. Second part."}));

// ONNX Runtime's C API, checked call by call.
struct Ort {
  // Null when the loaded library does not support the API version of the headers, so the test
  // asserts it before the first call.
  const OrtApi* api = OrtGetApiBase()->GetApi(ORT_API_VERSION);
  // A null status means success. The message belongs to the status, so it is copied before the
  // release. FAIL returns from this method only and the test carries on, which is why pointers
  // such as the session are asserted separately.
  void check(OrtStatus* status) {
    if (status != nullptr) {
      std::string message = api->GetErrorMessage(status);
      api->ReleaseStatus(status);
      FAIL() << message;
    }
  }
};

TEST(SileroVad, SilenceHasALowSpeechProbability) {
  Ort ort;
  ASSERT_NE(ort.api, nullptr);
  OrtEnv* env = nullptr;
  ort.check(ort.api->CreateEnv(ORT_LOGGING_LEVEL_WARNING, "smoke", &env));
  OrtSessionOptions* options = nullptr;
  ort.check(ort.api->CreateSessionOptions(&options));
  ort.check(ort.api->SetIntraOpNumThreads(options, 1));
  OrtSession* session = nullptr;
  ort.check(ort.api->CreateSession(env, silero_model_path().c_str(), options, &session));
  ASSERT_NE(session, nullptr);

  OrtMemoryInfo* memory = nullptr;
  ort.check(ort.api->CreateCpuMemoryInfo(OrtArenaAllocator, OrtMemTypeDefault, &memory));
  // 64 + 512 = 576 samples, which also sets the second dimension of the input shape.
  std::vector<float> input(64 + 512, 0.0f);  // context + one chunk of silence
  // 256 zeros stand for a fresh state, with nothing heard before this chunk.
  std::vector<float> state(2 * 1 * 128, 0.0f);
  std::int64_t rate = 16000;
  const std::array<std::int64_t, 2> input_shape{1, static_cast<std::int64_t>(input.size())};
  const std::array<std::int64_t, 3> state_shape{2, 1, 128};
  const std::array<std::int64_t, 1> rate_shape{1};
  std::array<OrtValue*, 3> inputs{};
  // The tensor wraps the vector's memory without copying it, so input, state and rate must stay
  // alive and unresized until the run is over. The length is in bytes: 576 floats are 2304.
  ort.check(ort.api->CreateTensorWithDataAsOrtValue(memory, input.data(), input.size() * sizeof(float),
                                                    input_shape.data(), input_shape.size(),
                                                    ONNX_TENSOR_ELEMENT_DATA_TYPE_FLOAT, &inputs[0]));
  ort.check(ort.api->CreateTensorWithDataAsOrtValue(memory, state.data(), state.size() * sizeof(float),
                                                    state_shape.data(), state_shape.size(),
                                                    ONNX_TENSOR_ELEMENT_DATA_TYPE_FLOAT, &inputs[1]));
  // A dimension count of 0 makes this a scalar, so the 1 in rate_shape is not read.
  ort.check(ort.api->CreateTensorWithDataAsOrtValue(memory, &rate, sizeof(rate), rate_shape.data(), 0,
                                                    ONNX_TENSOR_ELEMENT_DATA_TYPE_INT64, &inputs[2]));
  // Names pair with values by position: inputs[0] goes to "input", inputs[1] to "state" and
  // inputs[2] to "sr".
  const std::array<const char*, 3> input_names{"input", "state", "sr"};
  const std::array<const char*, 2> output_names{"output", "stateN"};
  // Null entries make Run allocate the output tensors, which the caller then has to release.
  std::array<OrtValue*, 2> outputs{};
  ort.check(ort.api->Run(session, nullptr, input_names.data(), inputs.data(), inputs.size(), output_names.data(),
                         outputs.size(), outputs.data()));
  float* probability = nullptr;
  // Gives a pointer into the output tensor's own memory, so the probability must be read before
  // outputs[0] is released.
  ort.check(ort.api->GetTensorMutableData(outputs[0], reinterpret_cast<void**>(&probability)));
  ASSERT_NE(probability, nullptr);
  EXPECT_GE(*probability, 0.0f);
  EXPECT_LT(*probability, 0.1f);

  // Released roughly in reverse order of creation, with the environment last because the session
  // was created from it.
  for (auto* v : outputs) ort.api->ReleaseValue(v);
  for (auto* v : inputs) ort.api->ReleaseValue(v);
  ort.api->ReleaseMemoryInfo(memory);
  ort.api->ReleaseSession(session);
  ort.api->ReleaseSessionOptions(options);
  ort.api->ReleaseEnv(env);
}

}  // namespace
}  // namespace tallowmere::test
