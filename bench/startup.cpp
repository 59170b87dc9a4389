// Start-up of the desktop program: from exec to the three pages ready and
// setup done, with the proportional memory (PSS) of the program and every
// process it spawned (WebKit runs its pages and network in processes of its
// own), first with empty folders and then warm (the folders and caches of
// an earlier start, as a user's every later start). The baselines, run in
// the same process: a bare WebKitGTK program with three views (bench/floor,
// the least any start-up of the program could cost), and the headless
// program's exec to exit, which pays for loading the binary and its
// libraries but opens no display. Needs an X server and a session bus:
//
//   dbus-run-session -- xvfb-run -a -s "-screen 0 1920x1080x24"
//     build/bench/bench_startup --benchmark_repetitions=10 --benchmark_report_aggregates_only=true
// (one command line).
#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <csignal>
#include <cstdlib>
#include <fstream>
#include <set>
#include <sstream>
#include <vector>

#include <unistd.h>

#include "bench_support.h"
#include "support/app_harness.h"

namespace {

using namespace tallowmere::test;
using namespace std::chrono_literals;
using tallowmere::bench::cpu_ms;
using tallowmere::bench::process_tree;

std::filesystem::path program() {
  const char* bin = std::getenv("TALLOWMERE_BIN");
  return bin && *bin ? std::filesystem::path(bin) : std::filesystem::path(TALLOWMERE_BINARY_DIR) / "tallowmere";
}

double pss_mib(pid_t pid) {
  std::ifstream rollup("/proc/" + std::to_string(pid) + "/smaps_rollup");
  std::string key;
  long kb = 0;
  while (rollup >> key) {
    if (key == "Pss:") {
      rollup >> kb;
      return kb / 1024.0;
    }
    rollup.ignore(4096, '\n');
  }
  return 0;
}

// One start of the program to ready; the memory and processor time of its
// processes are read with the clock paused (when there is a clock: the
// first start that fills the folders of warm starts is not timed).
// `persistent` holds the data, configuration and cache folders when they
// should outlive the run.
struct StartFigures {
  double pss = 0;
  double cpu = 0;
  double processes = 0;
};
StartFigures start_once(benchmark::State* timed, const tallowmere::test::TempDir* persistent) {
  AppHarness app;
  if (persistent) {
    app.add_environment("XDG_DATA_HOME=" + (persistent->path() / "data").string());
    app.add_environment("XDG_CONFIG_HOME=" + (persistent->path() / "config").string());
    app.add_environment("XDG_CACHE_HOME=" + (persistent->path() / "cache").string());
  }
  app.start();  // exec .. pages ready and setup done
  if (timed) timed->PauseTiming();
  StartFigures figures;
  auto tree = process_tree(app.process().pid());
  for (pid_t pid : tree) {
    figures.pss += pss_mib(pid);
    figures.cpu += cpu_ms(pid);
  }
  figures.processes = static_cast<double>(tree.size());
  app.process().signal(SIGTERM);
  app.process().wait(20s);
  if (timed) timed->ResumeTiming();
  return figures;
}

void report(benchmark::State& state, const StartFigures& figures) {
  state.counters["pss_MiB"] = figures.pss;
  state.counters["cpu_ms"] = figures.cpu;
  state.counters["processes"] = figures.processes;
}

// A first start: empty data, configuration and cache folders.
void BM_StartUpToReady(benchmark::State& state) {
  if (auto why = display_unavailable()) {
    state.SkipWithError(("needs a display: " + *why).c_str());
    return;
  }
  StartFigures figures;
  for (auto _ : state) figures = start_once(&state, nullptr);
  report(state, figures);
}
BENCHMARK(BM_StartUpToReady)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(1);

// Every later start, the one a user meets daily: the folders (and the
// caches the toolkit and its libraries keep there) of an earlier start.
void BM_WarmStartUpToReady(benchmark::State& state) {
  if (auto why = display_unavailable()) {
    state.SkipWithError(("needs a display: " + *why).c_str());
    return;
  }
  tallowmere::test::TempDir folders;
  StartFigures figures = start_once(nullptr, &folders);  // fills the folders
  for (auto _ : state) figures = start_once(&state, &folders);
  report(state, figures);
}
BENCHMARK(BM_WarmStartUpToReady)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(1);

// The floor: a bare WebKitGTK program with three views in one web process
// loading a one-line page each, from exec to the third page loaded, with
// the same private folders and environment as the program's starts.
void BM_BaselineBareWebKitToReady(benchmark::State& state) {
  if (auto why = display_unavailable()) {
    state.SkipWithError(("needs a display: " + *why).c_str());
    return;
  }
  for (auto _ : state) {
    AppHarness folders;
    Spawned floor({TALLOWMERE_WEBKIT_FLOOR}, folders.environment(), folders.dir().path() / "floor.log");
    if (floor.wait(30s) != 0) state.SkipWithError("the bare WebKitGTK program did not finish");
  }
}
BENCHMARK(BM_BaselineBareWebKitToReady)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(1);

// One start of ours and one of the floor in every iteration, in alternating
// order, so that a load that changes during the run falls on both alike.
// Argument 0: first starts (empty folders); 1: warm starts. The iteration
// time is ours; the counters give both medians and the median of the
// per-pair ratios.
void BM_PairedStartAndFloor(benchmark::State& state) {
  if (auto why = display_unavailable()) {
    state.SkipWithError(("needs a display: " + *why).c_str());
    return;
  }
  const bool warm = state.range(0) == 1;
  tallowmere::test::TempDir folders;
  if (warm) start_once(nullptr, &folders);  // fills the folders
  using Clock = std::chrono::steady_clock;
  auto ms_since = [](Clock::time_point begin) {
    return std::chrono::duration<double, std::milli>(Clock::now() - begin).count();
  };
  // Each clock runs from the spawn to ready (ours) or to the exit at the
  // third page loaded (the floor); folders and teardown are outside it.
  auto ours = [&] {
    AppHarness app;
    if (warm) {
      app.add_environment("XDG_DATA_HOME=" + (folders.path() / "data").string());
      app.add_environment("XDG_CONFIG_HOME=" + (folders.path() / "config").string());
      app.add_environment("XDG_CACHE_HOME=" + (folders.path() / "cache").string());
    }
    const auto begin = Clock::now();
    app.start();
    const double ms = ms_since(begin);
    app.process().signal(SIGTERM);
    app.process().wait(20s);
    return ms;
  };
  auto floor = [&] {
    AppHarness env;
    const auto begin = Clock::now();
    Spawned bare({TALLOWMERE_WEBKIT_FLOOR}, env.environment(), env.dir().path() / "floor.log");
    if (bare.wait(30s) != 0) state.SkipWithError("the bare WebKitGTK program did not finish");
    return ms_since(begin);
  };
  std::vector<double> ours_ms, floor_ms, ratios;
  bool ours_first = false;
  for (auto _ : state) {
    double o = 0, f = 0;
    if (ours_first) o = ours();
    f = floor();
    if (!ours_first) o = ours();
    ours_first = !ours_first;
    ours_ms.push_back(o);
    floor_ms.push_back(f);
    ratios.push_back(o / f);
    state.SetIterationTime(o / 1000.0);
  }
  state.counters["ours_ms"] = tallowmere::bench::median(ours_ms);
  state.counters["floor_ms"] = tallowmere::bench::median(floor_ms);
  state.counters["ratio"] = tallowmere::bench::median(ratios);
}
BENCHMARK(BM_PairedStartAndFloor)->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond)->UseManualTime()->Iterations(9);

void BM_BaselineHeadlessExecToExit(benchmark::State& state) {
  tallowmere::test::TempDir dir;
  for (auto _ : state) {
    Spawned headless({program().string(), "--headless"}, {"XDG_DATA_HOME=" + dir.path().string(),
                                                          "XDG_RUNTIME_DIR=" + dir.path().string(),
                                                          "HOME=" + dir.path().string()},
                     dir.path() / "headless.log");
    if (headless.wait(30s) != 0) state.SkipWithError("the headless program did not exit cleanly");
  }
}
BENCHMARK(BM_BaselineHeadlessExecToExit)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(1);

}  // namespace

BENCHMARK_MAIN();
