// Reminders: how late a notification shows when 1,000 reminders fall due in
// the same second (the machine's real-time alarms, the runtime's pool, one
// rewrite of the file per batch), and a start-up restore of 100,000
// reminders against a bare parse of the same file.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <mutex>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "platform/sim/wall_alarm_sim.h"
#include "reminders/reminders.h"
#include "support/temp_dir.h"
#include "util/fs.h"
#include "util/runtime.h"

namespace {

using namespace tallowmere;
using Wall = std::chrono::system_clock;

std::uint64_t wall_seconds() {
  return static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::seconds>(Wall::now().time_since_epoch()).count());
}

// `count` push one-offs due at `fire`, as the program writes them.
std::string reminders_file(std::size_t count, std::uint64_t fire) {
  reminders::ReminderDisk disk;
  disk.one_off.reserve(count);
  for (std::size_t i = 0; i < count; ++i) {
    disk.one_off.push_back({fmt::format("reminder-{:08x}-0000-4000-8000-{:012x}", i, i),
                            fmt::format("Reminder number {} with an ordinary line of text", i), "push", fire, 0,
                            reminders::ReminderStatus::Active});
  }
  return reminders::serialize_reminders(disk);
}

void BM_FiringDelay1000SameSecond(benchmark::State& state) {
  test::TempDir dir;
  const auto file = dir.path() / "reminders.json";
  Runtime pool;
  std::vector<double> delays_ms;
  for (auto _ : state) {
    state.PauseTiming();
    const std::uint64_t due = wall_seconds() + 2;
    if (!fs::atomic_write(file, reminders_file(1000, due))) state.SkipWithError("cannot write the file");
    std::mutex mutex;
    std::condition_variable all_shown;
    std::vector<Wall::time_point> shown;
    auto r = reminders::Reminders::create({.file = file});
    r->connect(
        [&](std::string_view, std::string_view) -> std::expected<void, std::string> {
          std::lock_guard lock(mutex);
          shown.push_back(Wall::now());
          if (shown.size() == 1000) all_shown.notify_one();
          return {};
        },
        [&pool](std::function<void()> task) { pool.spawn(std::move(task)); });
    r->restore();
    state.ResumeTiming();
    std::unique_lock lock(mutex);
    all_shown.wait(lock, [&] { return shown.size() == 1000; });
    const auto due_at = Wall::time_point(std::chrono::seconds(due));
    for (auto t : shown) delays_ms.push_back(std::chrono::duration<double, std::milli>(t - due_at).count());
  }
  std::sort(delays_ms.begin(), delays_ms.end());
  state.counters["p50_ms"] = delays_ms[delays_ms.size() / 2];
  state.counters["p99_ms"] = delays_ms[delays_ms.size() * 99 / 100];
  state.counters["max_ms"] = delays_ms.back();
}
BENCHMARK(BM_FiringDelay1000SameSecond)->Iterations(5)->Unit(benchmark::kMillisecond)->UseRealTime();

const std::string& big_file_text() {
  static const std::string text = reminders_file(100'000, 4'000'000'000);
  return text;
}

void BM_Restore100k(benchmark::State& state) {
  test::TempDir dir;
  const auto file = dir.path() / "reminders.json";
  if (!fs::atomic_write(file, big_file_text())) state.SkipWithError("cannot write the file");
  for (auto _ : state) {
    auto r = reminders::Reminders::create({.file = file});
    r->restore();
    benchmark::DoNotOptimize(r);
    state.PauseTiming();
    if (r->snapshot_one_off().size() != 100'000) state.SkipWithError("not all restored");
    r.reset();
    state.ResumeTiming();
  }
}
BENCHMARK(BM_Restore100k)->Unit(benchmark::kMillisecond)->UseRealTime();

// The floor: read the same file and parse it with the JSON library alone.
void BM_BareParse100k(benchmark::State& state) {
  test::TempDir dir;
  const auto file = dir.path() / "reminders.json";
  if (!fs::atomic_write(file, big_file_text())) state.SkipWithError("cannot write the file");
  for (auto _ : state) {
    auto text = fs::read_file(file);
    auto value = nlohmann::json::parse(*text);
    benchmark::DoNotOptimize(value);
  }
}
BENCHMARK(BM_BareParse100k)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
