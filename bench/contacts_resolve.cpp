// Resolving a name at 1k, 10k and 100k contacts: a name that the name search
// finds, and a typo that only the typo-tolerant scan finds. Each figure is
// set against the straight statement scan the in-memory name index replaces
// (the baseline, run in the same process); the set-up checks that both give
// the same rows. p50 and p99 come from timing every iteration.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <array>
#include <chrono>
#include <cstdlib>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "bench_support.h"
#include "contacts/records.h"
#include "contacts/resolver.h"
#include "contacts/sqlite.h"
#include "contacts/store.h"
#include "support/temp_dir.h"
#include "util/text.h"

namespace {

namespace contacts = tallowmere::contacts;

constexpr std::array<const char*, 40> k_syllables = {
    "ka", "lo", "mi", "ren", "sa", "to", "vi", "del", "an", "bro", "cha", "dun", "el", "fa",
    "gor", "ha", "is", "jo", "ke", "li", "mar", "ne", "ol", "pe", "qui", "ros", "su", "tan",
    "ul", "ve", "wen", "xa", "yo", "zel", "bri", "cor", "dra", "fin", "gal", "hol"};

std::string syllables(std::initializer_list<std::size_t> picks) {
  std::string out;
  for (auto pick : picks) out += k_syllables[pick % k_syllables.size()];
  out[0] = static_cast<char>(out[0] - 'a' + 'A');
  return out;
}

// Unique names for every i below 2.56 million.
contacts::ContactRecord synthetic(std::size_t i) {
  contacts::ContactRecord r;
  r.id = "c" + std::to_string(i);
  r.given_name = syllables({i, i / 40});
  r.family_name = syllables({i / 1600, i / 64000, i * 7});
  r.display_name = *r.given_name + " " + *r.family_name;
  if (i % 2 == 0) r.gmail_address = "user" + std::to_string(i) + "@example.com";
  if (i % 3 == 0) r.imessage_address = "+1555" + std::to_string(1000000 + i);
  r.source = "apple";
  r.created_at = r.updated_at = 1'700'000'000;
  return r;
}

struct Book {
  tallowmere::test::TempDir dir;
  std::shared_ptr<contacts::ContactResolver> resolver;
  std::string name_hit;  // a display name the name search finds
  std::string typo;      // an early row's name with two letters swapped and one dropped
};

Book& book(std::size_t size) {
  static std::map<std::size_t, std::unique_ptr<Book>> books;
  auto& slot = books[size];
  if (slot) return *slot;
  slot = std::make_unique<Book>();
  auto store = contacts::open_contacts_database(slot->dir / "contacts.sqlite");
  if (!store) std::abort();
  // The typo-tolerant scan reads the first 5000 rows; its target lies among
  // them, under a name no other row comes near.
  const std::size_t target = std::min<std::size_t>(size / 2, 4000);
  (*store)->with_connection([&](sqlite3* db) {
    contacts::exec_batch(db, "BEGIN;");
    for (std::size_t i = 0; i < size; ++i) {
      auto record = synthetic(i);
      if (i == target) {
        record.given_name = "Bartholomew";
        record.family_name = "Featherstonehaugh";
        record.display_name = "Bartholomew Featherstonehaugh";
      }
      contacts::upsert_contact(db, record);
    }
    contacts::exec_batch(db, "COMMIT;");
  });
  slot->resolver = std::make_shared<contacts::ContactResolver>();
  slot->resolver->store = *store;
  slot->resolver->recent =
      std::make_shared<contacts::RecentContactsCache>(std::make_shared<contacts::EmptyRecentContacts>(), nullptr);
  slot->name_hit = synthetic(size / 2 + 1).display_name;
  slot->typo = "Bartholomwe Featherstonheaugh";

  // The index must answer what the statement answers.
  for (const auto& query : {slot->name_hit, slot->typo, std::string("ka"), std::string("zel")}) {
    const auto q = tallowmere::to_lower_full(query);
    for (const char* channel : {"any", "gmail"}) {
      auto by_index = contacts::testing::name_rows_by_index(**store, q, channel);
      auto by_statement = contacts::testing::name_rows_by_statement(**store, q, channel);
      if (by_index != by_statement) std::abort();
      if (contacts::testing::fuzzy_ids(**store, q, channel, true) !=
          contacts::testing::fuzzy_ids(**store, q, channel, false)) {
        std::abort();
      }
    }
  }
  return *slot;
}

void report_percentiles(benchmark::State& state, std::vector<double>& micros) {
  if (micros.empty()) return;
  state.counters["p50_us"] = tallowmere::bench::quantile(micros, 0.5);
  state.counters["p99_us"] = tallowmere::bench::quantile(micros, 0.99);
}

template <class F>
void timed(benchmark::State& state, F&& work) {
  std::vector<double> micros;
  micros.reserve(4096);
  for (auto _ : state) {
    const auto start = std::chrono::steady_clock::now();
    benchmark::DoNotOptimize(work());
    micros.push_back(std::chrono::duration<double, std::micro>(std::chrono::steady_clock::now() - start).count());
  }
  report_percentiles(state, micros);
}

void BM_ResolveNameHit(benchmark::State& state) {
  auto& b = book(static_cast<std::size_t>(state.range(0)));
  if (b.resolver->store == nullptr) std::abort();
  auto first = contacts::resolve_outcome_json(
      contacts::resolve_contact_core(b.resolver, b.name_hit, "any", std::nullopt, std::nullopt, nullptr));
  if (first["kind"] != "resolved") state.SkipWithError("the name did not resolve");
  timed(state, [&] {
    return contacts::resolve_contact_core(b.resolver, b.name_hit, "any", std::nullopt, std::nullopt, nullptr).index();
  });
}

void BM_ResolveFuzzy(benchmark::State& state) {
  auto& b = book(static_cast<std::size_t>(state.range(0)));
  auto first = contacts::resolve_outcome_json(
      contacts::resolve_contact_core(b.resolver, b.typo, "any", std::nullopt, std::nullopt, nullptr));
  if (first["kind"] != "resolved" || first["contacts"]["confidence"] != 0.0) {
    state.SkipWithError("the typo was not found by the typo-tolerant scan");
  }
  timed(state, [&] {
    return contacts::resolve_contact_core(b.resolver, b.typo, "any", std::nullopt, std::nullopt, nullptr).index();
  });
}

// Baselines: the statements alone, as a resolution without the index runs them.
void BM_StatementNameSearch(benchmark::State& state) {
  auto& b = book(static_cast<std::size_t>(state.range(0)));
  const auto q = tallowmere::to_lower_full(b.name_hit);
  timed(state, [&] { return contacts::testing::name_rows_by_statement(*b.resolver->store, q, "any").size(); });
}

void BM_StatementFuzzyScan(benchmark::State& state) {
  auto& b = book(static_cast<std::size_t>(state.range(0)));
  const auto q = tallowmere::to_lower_full(b.typo);
  timed(state, [&] {
    return contacts::testing::name_rows_by_statement(*b.resolver->store, q, "any").size() +
           contacts::testing::fuzzy_ids(*b.resolver->store, q, "any", false).size();
  });
}

}  // namespace

BENCHMARK(BM_ResolveNameHit)->Arg(1000)->Arg(10000)->Arg(100000)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_StatementNameSearch)->Arg(1000)->Arg(10000)->Arg(100000)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_ResolveFuzzy)->Arg(1000)->Arg(10000)->Arg(100000)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_StatementFuzzyScan)->Arg(1000)->Arg(10000)->Arg(100000)->Unit(benchmark::kMicrosecond);
BENCHMARK_MAIN();
