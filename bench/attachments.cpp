// Memory of 100 MiB attachments: the peak resident memory that staging a
// file (read, upload-URL request, PUT, finalize, local copy) and resolving a
// missing one (download through the presigned URL, write, read back) add to
// the process, as a multiple of the attachment's size, against the baseline
// of reading the same file into memory once in the same process.
//
// The fake service runs in a child process forked before any thread starts,
// so that its own copies of the bodies do not count. Peak memory is reset
// between runs through /proc/self/clear_refs and read from VmHWM.
#include <benchmark/benchmark.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <memory>
#include <string>

#include "bench_support.h"
#include "backend/attachments.h"
#include "backend/mod.h"
#include "platform/secret.h"
#include "support/fake_service.h"
#include "support/routes_attachments.h"
#include "support/temp_dir.h"
#include "util/clock.h"
#include "util/crypto.h"
#include "util/fs.h"

namespace {

using namespace tallowmere;

constexpr std::size_t k_size = backend::k_attachment_max_bytes;
int g_port = 0;

// Runs `work` and reports the peak resident memory it added, in MiB and as
// copies of the attachment.
template <class F>
void measure(benchmark::State& state, F work) {
  bench::measure_peak(state, k_size, work);
}

struct World {
  test::TempDir data;
  std::shared_ptr<platform::sim::SimSecretBackend> store = std::make_shared<platform::sim::SimSecretBackend>();
  std::shared_ptr<backend::BackendClient> client;
  std::filesystem::path file;

  World() {
    ::setenv("XDG_DATA_HOME", data.path().c_str(), 1);
    (void)store->set("access_token", "acc-1");
    (void)store->set("id_token", "id-1");
    (void)store->set("expires_at", "99999999999");
    backend::BackendConfig config;
    config.chat_api_base = "http://127.0.0.1:" + std::to_string(g_port);
    auto http = backend::HttpClient::create(backend::backend_http_settings()).value();
    client = backend::BackendClient::create({.config = config, .http = http, .store = store});
    file = data.path() / "payload.bin";
    std::ofstream(file, std::ios::binary) << std::string(k_size, 'p');
  }
};

World& world() {
  static World* w = new World();
  return *w;
}

void BM_Baseline_ReadFileOnce(benchmark::State& state) {
  measure(state, [] {
    auto bytes = fs::read_file(world().file);
    benchmark::DoNotOptimize(bytes);
  });
}
BENCHMARK(BM_Baseline_ReadFileOnce)->Iterations(3)->Unit(benchmark::kMillisecond);

void BM_StageLocalFile(benchmark::State& state) {
  measure(state, [] {
    auto staged = backend::stage_local_file(*world().client, world().file, "assistant");
    if (!staged) std::fprintf(stderr, "staging failed: %s\n", backend::attachment_error_json(staged.error()).dump().c_str());
  });
}
BENCHMARK(BM_StageLocalFile)->Iterations(3)->Unit(benchmark::kMillisecond);

void BM_StageBytes(benchmark::State& state) {
  // The command's base64 text is the UI's and exists before the command runs.
  const std::string text = base64_encode(std::string(k_size, 'b'));
  measure(state, [&] {
    auto bytes = backend::decode_attachment_payload(text, "application/octet-stream");
    if (!bytes) return;
    auto staged = backend::upload_attachment(*world().client, std::move(*bytes), "application/octet-stream",
                                             "assistant", std::nullopt);
    if (!staged) std::fprintf(stderr, "staging failed: %s\n", backend::attachment_error_json(staged.error()).dump().c_str());
  });
}
BENCHMARK(BM_StageBytes)->Iterations(3)->Unit(benchmark::kMillisecond);

void BM_ResolveMissing(benchmark::State& state) {
  // Staged once, then removed locally so that every resolution downloads.
  auto staged = backend::stage_local_file(*world().client, world().file, "assistant");
  if (!staged) {
    state.SkipWithError("staging failed");
    return;
  }
  const auto path = backend::attachments_dir() / staged->id;
  measure(state, [&] {
    std::filesystem::remove(path);
    std::filesystem::remove(backend::attachment_meta_path(staged->id));
    auto resolved = backend::resolve_attachment(*world().client, staged->id);
    if (!resolved) std::fprintf(stderr, "resolve failed: %s\n", backend::attachment_error_json(resolved.error()).dump().c_str());
  });
}
BENCHMARK(BM_ResolveMissing)->Iterations(3)->Unit(benchmark::kMillisecond);

}  // namespace

int main(int argc, char** argv) {
  bench::ForkedService service([](test::FakeService& svc) {
    static test::FakeFileStore files;
    if (!svc.start({.journal_body_limit = 1024})) return 0;
    files.install(svc);
    return svc.port();
  });
  g_port = service.port();
  if (g_port == 0) return 1;

  // The shared folder, client and 100 MiB file are made before anything is
  // measured, whichever benchmarks a filter selects.
  (void)world();
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
