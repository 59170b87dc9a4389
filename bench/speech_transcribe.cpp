// Transcription of 5 s of audio on a model of base.en's dimensions (made by
// tools/gen_whisper_model.py): the engine's transcribe against a bare
// whisper_full_with_state call with the same parameters on the same context,
// with 2 threads and with the processor rule's count. Target: ≤ 1.05×.
#include <benchmark/benchmark.h>
#include <whisper.h>

#include <cmath>
#include <thread>
#include <vector>

#include "support/speech_fixtures.h"
#include "support/temp_dir.h"
#include "transcription/local_transcriber.h"

namespace {

using namespace tallowmere;

struct Fixture {
  test::TempDir dir;
  std::shared_ptr<transcription::LocalTranscriber> engine;
  std::vector<float> audio;
  bool ok = false;

  Fixture() {
    ok = test::generate_whisper_model(dir / "ggml-base.en.bin", {{0.0, 1.5, "A realistic workload."}}, "base.en")
             .has_value();
    if (!ok) return;
    engine = transcription::make_local_transcriber({dir.path(), {"http://127.0.0.1:9"}, {}, nullptr, std::nullopt});
    ok = transcription::ensure_whisper_context(*engine->state()).has_value();
    audio.resize(5 * 16000);
    for (std::size_t i = 0; i < audio.size(); ++i) audio[i] = 0.05f * std::sin(static_cast<float>(i) * 0.09f);
  }
};

Fixture& fixture() {
  static Fixture f;
  return f;
}

int threads_for(const benchmark::State& state) {
  return state.range(0) > 0 ? static_cast<int>(state.range(0))
                            : transcription::whisper_thread_count(std::thread::hardware_concurrency());
}

void BM_EngineTranscribe5s(benchmark::State& state) {
  auto& f = fixture();
  if (!f.ok) return state.SkipWithError("model generation failed");
  f.engine->state()->threads = threads_for(state);
  for (auto _ : state) benchmark::DoNotOptimize(f.engine->transcribe(f.audio));
  state.counters["threads"] = threads_for(state);
}

void BM_BareWhisperFull5s(benchmark::State& state) {
  auto& f = fixture();
  if (!f.ok) return state.SkipWithError("model generation failed");
  auto context = f.engine->state()->current_context();
  for (auto _ : state) {
    whisper_state* ws = whisper_init_state(context.get());
    whisper_full_params params = whisper_full_default_params(WHISPER_SAMPLING_GREEDY);
    params.greedy.best_of = 1;
    params.n_threads = threads_for(state);
    params.print_progress = false;
    params.print_realtime = false;
    params.print_timestamps = false;
    params.print_special = false;
    params.language = "en";
    benchmark::DoNotOptimize(whisper_full_with_state(context.get(), ws, params, f.audio.data(),
                                                     static_cast<int>(f.audio.size())));
    benchmark::DoNotOptimize(whisper_full_get_segment_text_from_state(ws, 0));
    whisper_free_state(ws);
  }
  state.counters["threads"] = threads_for(state);
}

// 2 threads, then the rule's count (argument 0).
BENCHMARK(BM_BareWhisperFull5s)->Arg(2)->Arg(0)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(5);
BENCHMARK(BM_EngineTranscribe5s)->Arg(2)->Arg(0)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(5);

}  // namespace

BENCHMARK_MAIN();
