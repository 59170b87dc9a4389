// Start-up of the desktop program: from exec to the three pages ready and
// setup done, with the proportional memory (PSS) of the program and every
// process it spawned (WebKit runs its pages and network in processes of its
// own). The baseline, run in the same process, is the headless program's
// exec to exit, which pays for loading the binary and its libraries but
// opens no display. Needs an X server and a session bus:
//
//   dbus-run-session -- xvfb-run -a -s "-screen 0 1920x1080x24"
//     build/bench/bench_startup --benchmark_repetitions=10 --benchmark_report_aggregates_only=true
// (one command line).
#include <benchmark/benchmark.h>

#include <csignal>
#include <cstdlib>
#include <fstream>
#include <set>
#include <sstream>

#include "support/app_harness.h"

namespace {

using namespace tallowmere::test;
using namespace std::chrono_literals;

std::filesystem::path program() {
  const char* bin = std::getenv("TALLOWMERE_BIN");
  return bin && *bin ? std::filesystem::path(bin) : std::filesystem::path(TALLOWMERE_BINARY_DIR) / "tallowmere";
}

// `root` and its descendants, from /proc.
std::set<pid_t> process_tree(pid_t root) {
  std::set<pid_t> tree{root};
  bool grew = true;
  while (grew) {
    grew = false;
    for (const auto& entry : std::filesystem::directory_iterator("/proc")) {
      const auto name = entry.path().filename().string();
      if (name.find_first_not_of("0123456789") != std::string::npos) continue;
      std::ifstream stat(entry.path() / "stat");
      std::string line;
      std::getline(stat, line);
      auto close = line.rfind(')');
      if (close == std::string::npos) continue;
      std::istringstream rest(line.substr(close + 2));
      char state;
      pid_t ppid = 0;
      rest >> state >> ppid;
      const pid_t pid = std::stoi(name);
      if (tree.count(ppid) && !tree.count(pid)) {
        tree.insert(pid);
        grew = true;
      }
    }
  }
  return tree;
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

void BM_StartUpToReady(benchmark::State& state) {
  if (auto why = display_unavailable()) {
    state.SkipWithError(("needs a display: " + *why).c_str());
    return;
  }
  double pss = 0;
  double processes = 0;
  for (auto _ : state) {
    AppHarness app;
    app.start();  // exec .. pages ready and setup done
    state.PauseTiming();
    pss = 0;
    auto tree = process_tree(app.process().pid());
    for (pid_t pid : tree) pss += pss_mib(pid);
    processes = static_cast<double>(tree.size());
    app.process().signal(SIGTERM);
    app.process().wait(20s);
    state.ResumeTiming();
  }
  state.counters["pss_MiB"] = pss;
  state.counters["processes"] = processes;
}
BENCHMARK(BM_StartUpToReady)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(1);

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
