// One 1 MiB hand-off frame through `handoff_frame`'s path (context, the
// request with its time limit, raw body, headers, base64 and the reply's
// JSON text) against the bare request for the same frame with raw libcurl
// plus base64 of the same bytes, over HTTPS on 127.0.0.1 with a kept-alive
// connection.
#include <benchmark/benchmark.h>

#include <curl/curl.h>

#include <future>
#include <memory>
#include <random>
#include <string>

#include "backend/mod.h"
#include "handoff/handoff.h"
#include "platform/secret.h"
#include "support/fake_service.h"
#include "support/routes_handoff.h"
#include "util/crypto.h"
#include "util/json.h"
#include "util/runtime.h"

namespace {

using namespace tallowmere;

constexpr const char* k_id = "bench-handoff-0001";
constexpr std::size_t k_frame_bytes = std::size_t{1} << 20;

struct World {
  test::FakeService svc;
  std::shared_ptr<test::FakeHandoffHost> host = std::make_shared<test::FakeHandoffHost>();
};

World& world() {
  static World* w = [] {
    auto* made = new World();
    if (!made->svc.start({.tls = true}).has_value()) std::abort();
    test::FakeHandoffHost::install(made->host, made->svc, made->svc);
    made->host->open(k_id);
    std::string bytes(k_frame_bytes, '\0');
    std::mt19937 rng(7);
    for (auto& b : bytes) b = static_cast<char>(rng() & 0xFF);
    made->host->push_frame(k_id, {1, std::move(bytes), "https://shop.example/cart", 1366, 768});
    return made;
  }();
  return *w;
}

std::size_t collect(char* data, std::size_t size, std::size_t count, void* user) {
  static_cast<std::string*>(user)->append(data, size * count);
  return size * count;
}

void BM_BareRequestPlusBase64(benchmark::State& state) {
  const std::string url =
      "https://" + world().svc.host_and_port() + "/v1/browser-handoff/" + k_id + "/frame?since=0&wait=3000";
  const std::string ca = world().svc.ca_file().string();
  curl_global_init(CURL_GLOBAL_DEFAULT);
  CURL* h = curl_easy_init();
  curl_slist* headers = curl_slist_append(nullptr, "Authorization: Bearer access-token-for-the-bench");
  std::string body;
  curl_easy_setopt(h, CURLOPT_URL, url.c_str());
  curl_easy_setopt(h, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(h, CURLOPT_CAINFO, ca.c_str());
  curl_easy_setopt(h, CURLOPT_HTTPHEADER, headers);
  curl_easy_setopt(h, CURLOPT_WRITEFUNCTION, &collect);
  curl_easy_setopt(h, CURLOPT_WRITEDATA, &body);
  for (auto _ : state) {
    // A fresh body each time, as any caller that keeps the reply has.
    std::string().swap(body);
    if (curl_easy_perform(h) != CURLE_OK || body.size() != k_frame_bytes) state.SkipWithError("request failed");
    std::string b64 = base64_encode(std::string_view(body));
    benchmark::DoNotOptimize(b64.data());
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * k_frame_bytes));
  curl_slist_free_all(headers);
  curl_easy_cleanup(h);
}
BENCHMARK(BM_BareRequestPlusBase64)->UseRealTime()->Unit(benchmark::kMillisecond);

std::shared_ptr<backend::BackendClient> bench_client() {
  auto store = std::make_shared<platform::sim::SimSecretBackend>();
  (void)store->set("id_token", "id-token-for-the-bench");
  (void)store->set("access_token", "access-token-for-the-bench");
  (void)store->set("expires_at", "99999999999");
  auto client = backend::BackendClient::create(
      {.config = {},
       .http = backend::HttpClient::create(backend::backend_http_settings(world().svc.ca_file())).value(),
       .store = store});
  client->replace_connection_host(world().svc.host_and_port());
  return client;
}

void frame_to_reply(benchmark::State& state, backend::BackendClient& client) {
  auto frame = handoff::next_frame(client, k_id, 0);
  if (!frame) {
    state.SkipWithError("frame failed");
    return;
  }
  std::string reply = json::dump(*frame);
  benchmark::DoNotOptimize(reply.data());
}

// The command's body called directly, on this thread.
void BM_HandoffFrame(benchmark::State& state) {
  auto client = bench_client();
  for (auto _ : state) frame_to_reply(state, *client);
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * k_frame_bytes));
}
BENCHMARK(BM_HandoffFrame)->UseRealTime()->Unit(benchmark::kMillisecond);

// As commands run: from a task of the runtime, the transfer on the event
// loop while the task is parked.
void BM_HandoffFrameInTask(benchmark::State& state) {
  auto client = bench_client();
  Runtime runtime(2);
  std::promise<void> finished;
  runtime.spawn([&] {
    for (auto _ : state) frame_to_reply(state, *client);
    finished.set_value();
  });
  finished.get_future().wait();
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * k_frame_bytes));
}
BENCHMARK(BM_HandoffFrameInTask)->UseRealTime()->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
