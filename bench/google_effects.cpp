// Google effects: the peak resident memory that a 25 MiB Drive save adds
// while it decodes the card's base64 content, builds the multipart body and
// sends it (the card's own base64 text exists before the approval and is not
// counted), as copies of the content; and the cost of a provider-token cache
// hit, against a bare mutex-guarded map lookup of the same key.
//
// The fake service (the token route and Google's stand-in) runs in a child
// process forked before any thread starts, so that its copies of the body do
// not count. Peak memory is reset through /proc/self/clear_refs and read
// from VmHWM.
#include <benchmark/benchmark.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <map>
#include <memory>
#include <mutex>
#include <string>

#include "bench_support.h"
#include "backend/google.h"
#include "backend/mod.h"
#include "backend/provider_token.h"
#include "cards/drive_ops.h"
#include "platform/secret.h"
#include "support/fake_service.h"
#include "support/routes_google.h"
#include "support/temp_dir.h"
#include "util/crypto.h"
#include "util/fs.h"

namespace {

using namespace tallowmere;

constexpr std::size_t k_size = cards::k_drive_content_limit;
int g_port = 0;
std::filesystem::path g_ca;

template <class F>
void measure(benchmark::State& state, F work) {
  bench::measure_peak(state, k_size, work);
}

std::shared_ptr<backend::BackendClient> make_client() {
  static auto* store = new std::shared_ptr<platform::sim::SimSecretBackend>(
      std::make_shared<platform::sim::SimSecretBackend>());
  (void)(*store)->set("access_token", "acc-1");
  backend::BackendConfig config;
  config.integrations_api_base = "https://127.0.0.1:" + std::to_string(g_port);
  auto settings = backend::backend_http_settings(g_ca);
  settings.connect_to.push_back(std::string(backend::k_google_apis_host) + ":443:127.0.0.1:" + std::to_string(g_port));
  auto http = backend::HttpClient::create(settings).value();
  return backend::BackendClient::create({.config = config, .http = http, .store = *store});
}

void BM_Baseline_DecodeOnce(benchmark::State& state) {
  const json::Json payload = {{"contentBase64", base64_encode(std::string(k_size, 'd'))}};
  measure(state, [&] {
    auto bytes = cards::decode_drive_content(payload);
    benchmark::DoNotOptimize(bytes);
  });
}
BENCHMARK(BM_Baseline_DecodeOnce)->Iterations(3)->Unit(benchmark::kMillisecond);

void BM_DriveSave25MiB(benchmark::State& state) {
  auto client = make_client();
  const json::Json card = {{"action", "save"}, {"filename", "big.bin"},
                           {"contentBase64", base64_encode(std::string(k_size, 'd'))}};
  (void)backend::provider_token(*client);  // the token is not what is measured
  bench::PeakMemory peak;
  for (auto _ : state) {
    state.PauseTiming();
    json::Json payload = card;  // the caller's copy, made before the effect runs
    if (!peak.start(state)) return;
    state.ResumeTiming();
    auto status = cards::apply_drive_card(*client, payload);
    peak.stop();
    if (status != cards::CardStatus::applied) {
      state.SkipWithError(("save failed: " + payload.value("errorMessage", std::string())).c_str());
      return;
    }
  }
  peak.report(state, k_size);
}
BENCHMARK(BM_DriveSave25MiB)->Iterations(3)->Unit(benchmark::kMillisecond);

void BM_ProviderTokenCacheHit(benchmark::State& state) {
  auto client = make_client();
  if (!backend::provider_token(*client, "work")) {
    state.SkipWithError("no token");
    return;
  }
  for (auto _ : state) {
    auto token = backend::provider_token(*client, "work");
    benchmark::DoNotOptimize(token);
  }
}
BENCHMARK(BM_ProviderTokenCacheHit);

void BM_Baseline_LockedMapLookup(benchmark::State& state) {
  std::mutex mutex;
  std::map<std::string, std::string, std::less<>> tokens = {{"work", "g-0-1"}, {"__primary__", "g-0-2"}};
  for (auto _ : state) {
    std::string key = "work";
    std::lock_guard lock(mutex);
    std::string token = tokens.find(key)->second;
    benchmark::DoNotOptimize(token);
  }
}
BENCHMARK(BM_Baseline_LockedMapLookup);

}  // namespace

int main(int argc, char** argv) {
  test::TempDir dir;
  g_ca = dir.path() / "ca.pem";
  bench::ForkedService service([](test::FakeService& svc) {
    static auto google = std::make_shared<test::FakeGoogle>();
    google->add_account("work");
    if (!svc.start({.tls = true, .extra_dns_names = {std::string(backend::k_google_apis_host)},
                    .journal_body_limit = 1024})) {
      return 0;
    }
    test::FakeGoogle::install(google, svc, svc);
    if (!fs::atomic_write(g_ca, svc.ca_pem(), 0644)) return 0;
    return svc.port();
  });
  g_port = service.port();
  if (g_port == 0) return 1;

  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
