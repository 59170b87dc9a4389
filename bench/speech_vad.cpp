// Voice-activity detection per 32 ms chunk: our detector (lock, context,
// padding, fail-open checks) against a bare ONNX Runtime loop over the same
// model with preallocated tensors. Target: at most 1.10× the bare loop.
#include <benchmark/benchmark.h>
#include <onnxruntime_c_api.h>

#include <array>
#include <cmath>
#include <filesystem>
#include <vector>

#include "support/temp_dir.h"
#include "vad/silero_vad.h"

namespace {

using namespace tallowmere;

// Both benchmarks use this chunk. The fixed seed and the wrap-around of unsigned arithmetic make
// it identical on every call, so the two timings run on the same input.
std::vector<float> chunk_of_noise() {
  std::vector<float> chunk(vad::k_frame_samples);
  unsigned x = 12345;
  for (auto& s : chunk) {
    x = x * 1103515245u + 12345u;
    // The 15 bits kept give 0 to 32767, which scale to at least -0.001 and just under 0.001. The
    // first step yields 21468, so about 0.655 - 0.5 = 0.155, times 0.002 = 0.00031.
    s = (static_cast<float>((x >> 16) & 0x7FFF) / 32768.0f - 0.5f) * 0.002f;  // quiet: never reaches 0.5
  }
  return chunk;
}

void BM_DetectorPerChunk(benchmark::State& state) {
  test::TempDir dir;
  std::filesystem::copy_file(TALLOWMERE_SILERO_MODEL, dir / "silero_vad.onnx");
  auto detector = vad::make_silero_vad(vad::VadConfig{dir.path(), {"http://127.0.0.1:9"}, {}});
  // Loading before the timed loop keeps its cost out of the per-chunk figure. The check below
  // stops the run if no model is in place, as the loop would then not measure inference.
  vad::load_vad_model(detector->state());
  if (!detector->is_settled() || detector->state()->load_failed) {
    state.SkipWithError("model did not load");
    return;
  }
  const auto chunk = chunk_of_noise();
  for (auto _ : state) benchmark::DoNotOptimize(detector->contains_speech(chunk));
}
BENCHMARK(BM_DetectorPerChunk)->Unit(benchmark::kMicrosecond);

void BM_BareOnnxRuntimePerChunk(benchmark::State& state) {
  const OrtApi* api = OrtGetApiBase()->GetApi(ORT_API_VERSION);
  bool failed = false;
  // Records a failure and frees the status without stopping. The flag is read once after the loop,
  // so no error text is built while timing.
  auto check = [&](OrtStatus* s) {
    if (s != nullptr) {
      failed = true;
      api->ReleaseStatus(s);
    }
  };
  OrtEnv* env = nullptr;
  check(api->CreateEnv(ORT_LOGGING_LEVEL_WARNING, "bench", &env));
  OrtSessionOptions* options = nullptr;
  check(api->CreateSessionOptions(&options));
  OrtSession* session = nullptr;
  if (OrtStatus* s = api->CreateSession(env, TALLOWMERE_SILERO_MODEL, options, &session); s != nullptr) {
    state.SkipWithError(api->GetErrorMessage(s));
    return;
  }
  OrtMemoryInfo* memory = nullptr;
  check(api->CreateCpuMemoryInfo(OrtArenaAllocator, OrtMemTypeDefault, &memory));
  const auto chunk = chunk_of_noise();
  // The context part in front stays zero and the noise fills the rest.
  std::vector<float> input(vad::k_context_samples + vad::k_frame_samples, 0.0f);
  std::copy(chunk.begin(), chunk.end(), input.begin() + vad::k_context_samples);
  // 256 floats match the 2 × 1 × 128 state shape below.
  std::vector<float> model_state(256, 0.0f);
  std::int64_t rate = 16000;
  const std::array<std::int64_t, 2> input_shape{1, static_cast<std::int64_t>(input.size())};
  const std::array<std::int64_t, 3> state_shape{2, 1, 128};
  std::array<OrtValue*, 3> inputs{};
  // The tensors wrap these buffers without copying, so the vectors and the rate must outlive them
  // and must not be resized.
  check(api->CreateTensorWithDataAsOrtValue(memory, input.data(), input.size() * sizeof(float), input_shape.data(), 2,
                                      ONNX_TENSOR_ELEMENT_DATA_TYPE_FLOAT, &inputs[0]));
  check(api->CreateTensorWithDataAsOrtValue(memory, model_state.data(), model_state.size() * sizeof(float),
                                      state_shape.data(), 3, ONNX_TENSOR_ELEMENT_DATA_TYPE_FLOAT, &inputs[1]));
  // A null shape with zero dimensions makes the rate a scalar.
  check(api->CreateTensorWithDataAsOrtValue(memory, &rate, sizeof(rate), nullptr, 0, ONNX_TENSOR_ELEMENT_DATA_TYPE_INT64,
                                      &inputs[2]));
  const std::array<const char*, 3> in_names{"input", "state", "sr"};
  const std::array<const char*, 2> out_names{"output", "stateN"};
  for (auto _ : state) {
    std::array<OrtValue*, 2> outputs{};
    // The state tensor shares this memory, so refilling the vector resets the model's input
    // without making a new tensor.
    std::fill(model_state.begin(), model_state.end(), 0.0f);  // each call starts from a zero state
    // Null output slots make the runtime allocate the results, so each iteration releases them
    // after reading the probability.
    check(api->Run(session, nullptr, in_names.data(), inputs.data(), 3, out_names.data(), 2, outputs.data()));
    float* p = nullptr;
    check(api->GetTensorMutableData(outputs[0], reinterpret_cast<void**>(&p)));
    benchmark::DoNotOptimize(*p >= 0.5f);
    for (auto* v : outputs) api->ReleaseValue(v);
  }
  if (failed) state.SkipWithError("an onnxruntime call failed");
  for (auto* v : inputs) api->ReleaseValue(v);
  api->ReleaseMemoryInfo(memory);
  api->ReleaseSession(session);
  api->ReleaseSessionOptions(options);
  api->ReleaseEnv(env);
}
BENCHMARK(BM_BareOnnxRuntimePerChunk)->Unit(benchmark::kMicrosecond);

}  // namespace

BENCHMARK_MAIN();
