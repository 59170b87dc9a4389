// Finding a command by its name: the dispatcher's compile-time index against
// a hash map of string views built at start-up (the baseline), over the 197
// names and over a set of misses. Every allocation of the process is counted
// by the global operator new below; the lookup must make none.
#include <benchmark/benchmark.h>

#include <atomic>
#include <cstdlib>
#include <new>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "ipc/command.h"

namespace {

std::atomic<std::uint64_t> g_allocations{0};

}  // namespace

// gcc sees free() on a pointer from operator new once these are inlined and
// warns, although the pair is ours and matched.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
void* operator new(std::size_t size) {
  g_allocations.fetch_add(1, std::memory_order_relaxed);
  if (void* p = std::malloc(size == 0 ? 1 : size)) return p;
  throw std::bad_alloc();
}
void* operator new[](std::size_t size) { return ::operator new(size); }
void operator delete(void* p) noexcept { std::free(p); }
void operator delete[](void* p) noexcept { std::free(p); }
void operator delete(void* p, std::size_t) noexcept { std::free(p); }
void operator delete[](void* p, std::size_t) noexcept { std::free(p); }
#pragma GCC diagnostic pop

namespace {

using tallowmere::ipc::CommandRow;

// Names as the bridge hands them over: owned strings, not the table's own
// literals, so that no comparison can succeed on a pointer.
std::vector<std::string> hit_names() {
  std::vector<std::string> names;
  for (const CommandRow& row : tallowmere::ipc::command_rows()) names.emplace_back(row.name);
  return names;
}

// Near misses of every kind the dispatcher must reject: a capital letter, a
// trailing blank, a one-letter change (same length as a name), too short, too
// long, empty.
std::vector<std::string> miss_names() {
  std::vector<std::string> names;
  for (const CommandRow& row : tallowmere::ipc::command_rows()) {
    std::string capital(row.name);
    capital[0] = static_cast<char>(capital[0] - 'a' + 'A');
    names.push_back(capital);
    names.push_back(std::string(row.name) + " ");
    std::string changed(row.name);
    changed.back() = changed.back() == 'z' ? 'y' : static_cast<char>(changed.back() + 1);
    names.push_back(changed);
  }
  names.push_back("");
  names.push_back("abc");
  names.push_back(std::string(31, 'a'));
  names.push_back(std::string(4096, 'x'));
  return names;
}

template <class Find>
void run_lookups(benchmark::State& state, const std::vector<std::string>& names, Find find) {
  std::vector<std::string_view> views(names.begin(), names.end());
  std::size_t found = 0;
  const std::uint64_t before = g_allocations.load();
  for (auto _ : state) {
    for (std::string_view name : views) {
      const CommandRow* row = find(name);
      found += row != nullptr;
      benchmark::DoNotOptimize(row);
    }
  }
  const std::uint64_t allocations = g_allocations.load() - before;
  const auto lookups = static_cast<double>(state.iterations()) * static_cast<double>(views.size());
  state.SetItemsProcessed(static_cast<std::int64_t>(lookups));
  state.counters["ns_per_lookup"] =
      benchmark::Counter(lookups, benchmark::Counter::kIsRate | benchmark::Counter::kInvert);
  state.counters["allocs_per_lookup"] = static_cast<double>(allocations) / lookups;
  state.counters["found_per_pass"] = static_cast<double>(found) / static_cast<double>(state.iterations());
}

const CommandRow* index_find(std::string_view name) { return tallowmere::ipc::find_command(name); }

// The baseline: a hash map of the same names, built once.
const std::unordered_map<std::string_view, const CommandRow*>& baseline_map() {
  static const auto* map = [] {
    auto* m = new std::unordered_map<std::string_view, const CommandRow*>();
    for (const CommandRow& row : tallowmere::ipc::command_rows()) m->emplace(row.name, &row);
    return m;
  }();
  return *map;
}

const CommandRow* map_find(std::string_view name) {
  const auto& map = baseline_map();
  auto it = map.find(name);
  return it == map.end() ? nullptr : it->second;
}

void BM_IndexHits(benchmark::State& state) { run_lookups(state, hit_names(), index_find); }
void BM_MapHits(benchmark::State& state) {
  (void)baseline_map();
  run_lookups(state, hit_names(), map_find);
}
void BM_IndexMisses(benchmark::State& state) { run_lookups(state, miss_names(), index_find); }
void BM_MapMisses(benchmark::State& state) {
  (void)baseline_map();
  run_lookups(state, miss_names(), map_find);
}

BENCHMARK(BM_IndexHits);
BENCHMARK(BM_MapHits);
BENCHMARK(BM_IndexMisses);
BENCHMARK(BM_MapMisses);

}  // namespace

BENCHMARK_MAIN();
