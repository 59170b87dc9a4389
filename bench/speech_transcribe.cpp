// Transcription of 5 s of audio on a model of base.en's dimensions (made by
// tools/gen_whisper_model.py): the engine's transcribe against a bare
// whisper_full_with_state call with the same parameters on the same context,
// with 2 threads and with the processor rule's count, each side alone and
// both paired in the same iterations. Target: ≤ 1.05×.
#include <benchmark/benchmark.h>
#include <whisper.h>

#include <time.h>

#include <chrono>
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

// The baseline: one bare call with the engine's parameters.
void bare_whisper_full(Fixture& f, int threads) {
  auto context = f.engine->state()->current_context();
  whisper_state* ws = whisper_init_state(context.get());
  whisper_full_params params = whisper_full_default_params(WHISPER_SAMPLING_GREEDY);
  params.greedy.best_of = 1;
  params.n_threads = threads;
  params.print_progress = false;
  params.print_realtime = false;
  params.print_timestamps = false;
  params.print_special = false;
  params.language = "en";
  benchmark::DoNotOptimize(
      whisper_full_with_state(context.get(), ws, params, f.audio.data(), static_cast<int>(f.audio.size())));
  benchmark::DoNotOptimize(whisper_full_get_segment_text_from_state(ws, 0));
  whisper_free_state(ws);
}

void BM_BareWhisperFull5s(benchmark::State& state) {
  auto& f = fixture();
  if (!f.ok) return state.SkipWithError("model generation failed");
  for (auto _ : state) bare_whisper_full(f, threads_for(state));
  state.counters["threads"] = threads_for(state);
}

struct Spent {
  double wall = 0;
  double cpu = 0;  // the whole process: ggml's workers included
};
double process_cpu_seconds() {
  timespec ts{};
  clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &ts);
  return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) * 1e-9;
}
template <class F>
void measure(Spent& into, F&& run) {
  const auto wall = std::chrono::steady_clock::now();
  const double cpu = process_cpu_seconds();
  run();
  into.cpu += process_cpu_seconds() - cpu;
  into.wall += std::chrono::duration<double>(std::chrono::steady_clock::now() - wall).count();
}

// Both sides in every iteration, their order swapped each time, so a load
// that changes over minutes falls on both alike: the ratio of the sums is
// the engine's overhead. The iteration time reported is the engine's.
void BM_PairedTranscribe5s(benchmark::State& state) {
  auto& f = fixture();
  if (!f.ok) return state.SkipWithError("model generation failed");
  const int threads = threads_for(state);
  f.engine->state()->threads = threads;
  Spent bare, ours;
  bool ours_first = false;
  for (auto _ : state) {
    const double before = ours.wall;
    if (ours_first) measure(ours, [&] { benchmark::DoNotOptimize(f.engine->transcribe(f.audio)); });
    measure(bare, [&] { bare_whisper_full(f, threads); });
    if (!ours_first) measure(ours, [&] { benchmark::DoNotOptimize(f.engine->transcribe(f.audio)); });
    ours_first = !ours_first;
    state.SetIterationTime(ours.wall - before);
  }
  const auto n = static_cast<double>(state.iterations());
  state.counters["threads"] = threads;
  state.counters["bare_s"] = bare.wall / n;
  state.counters["ours_s"] = ours.wall / n;
  state.counters["ratio_wall"] = ours.wall / bare.wall;
  state.counters["ratio_cpu"] = ours.cpu / bare.cpu;
}

// 2 threads, then the rule's count (argument 0).
BENCHMARK(BM_BareWhisperFull5s)->Arg(2)->Arg(0)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(5);
BENCHMARK(BM_EngineTranscribe5s)->Arg(2)->Arg(0)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(5);
BENCHMARK(BM_PairedTranscribe5s)->Arg(2)->Arg(0)->Unit(benchmark::kMillisecond)->UseManualTime()->Iterations(6);

}  // namespace

BENCHMARK_MAIN();
