// The overhead of one service call through the client (pooled handles,
// request building, retry loop, body decoding) against raw libcurl doing
// the same GET with the same connection reuse, on loopback against the fake
// service in this process.
#include <benchmark/benchmark.h>

#include <curl/curl.h>

#include <atomic>
#include <filesystem>
#include <future>
#include <memory>
#include <string>

#include "backend/auth.h"
#include "backend/mod.h"
#include "backend/retry.h"
#include "platform/secret.h"
#include "support/fake_service.h"
#include "support/silent_host.h"
#include "util/runtime.h"

namespace {

using namespace tallowmere;

const nlohmann::json& small_reply() {
  static const nlohmann::json reply = {{"customerId", "c-123"}, {"status", "running"},
                                       {"connectionHost", "h1.example.com"}, {"instanceId", "i-42"}};
  return reply;
}

test::FakeService& service() {
  static test::FakeService* svc = [] {
    auto* s = new test::FakeService();
    if (!s->start().has_value()) std::abort();
    s->on("GET", "/instance/me", test::Reply::json(200, small_reply()));
    return s;
  }();
  return *svc;
}

std::size_t collect(char* data, std::size_t size, std::size_t count, void* user) {
  static_cast<std::string*>(user)->append(data, size * count);
  return size * count;
}

void BM_RawCurl(benchmark::State& state) {
  const std::string url = service().base_url() + "/instance/me";
  curl_global_init(CURL_GLOBAL_DEFAULT);
  CURL* h = curl_easy_init();
  curl_slist* headers = curl_slist_append(nullptr, "Authorization: Bearer id-token-for-the-bench");
  std::string body;
  curl_easy_setopt(h, CURLOPT_URL, url.c_str());
  curl_easy_setopt(h, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(h, CURLOPT_USERAGENT, "Tallowmere-Windows/0.1.89");
  curl_easy_setopt(h, CURLOPT_HTTPHEADER, headers);
  curl_easy_setopt(h, CURLOPT_WRITEFUNCTION, &collect);
  curl_easy_setopt(h, CURLOPT_WRITEDATA, &body);
  for (auto _ : state) {
    body.clear();
    if (curl_easy_perform(h) != CURLE_OK) state.SkipWithError("request failed");
    long status = 0;
    curl_easy_getinfo(h, CURLINFO_RESPONSE_CODE, &status);
    benchmark::DoNotOptimize(status);
    benchmark::DoNotOptimize(body.data());
  }
  curl_slist_free_all(headers);
  curl_easy_cleanup(h);
}
BENCHMARK(BM_RawCurl)->UseRealTime();

std::shared_ptr<backend::BackendClient> bench_client() {
  auto store = std::make_shared<platform::sim::SimSecretBackend>();
  (void)store->set("id_token", "id-token-for-the-bench");
  (void)store->set("access_token", "access-token-for-the-bench");
  (void)store->set("expires_at", "99999999999");
  backend::BackendConfig config;
  config.api_base = service().base_url();
  return backend::BackendClient::create(
      {.config = config, .http = backend::HttpClient::create(backend::backend_http_settings()).value(), .store = store});
}

// The attempt loop alone: what the client adds to a raw GET.
void BM_ClientSend(benchmark::State& state) {
  auto client = bench_client();
  const std::string url = service().base_url() + "/instance/me";
  for (auto _ : state) {
    auto reply = backend::send_attempts(*client, backend::k_retry_attempts, [&] {
      return backend::bearer_auth(backend::http_request(backend::Method::Get, url), "id-token-for-the-bench");
    });
    if (!reply) state.SkipWithError("request failed");
    benchmark::DoNotOptimize(reply);
  }
}
BENCHMARK(BM_ClientSend)->UseRealTime();

// The whole recipe of a call: join, freshness check, token read, attempts,
// strict JSON decoding.
void BM_ClientCall(benchmark::State& state) {
  auto client = bench_client();
  for (auto _ : state) {
    auto url = backend::join_service_url(client->config.api_base, "/instance/me");
    (void)backend::ensure_fresh_tokens(*client);
    auto token = backend::read_secret(*client->store, "id_token");
    auto reply = backend::send_attempts(*client, backend::k_retry_attempts, [&] {
      return backend::bearer_auth(backend::http_request(backend::Method::Get, *url), *token);
    });
    if (!reply) state.SkipWithError("request failed");
    auto decoded = backend::decode_json(reply->body);
    benchmark::DoNotOptimize(decoded);
  }
}
BENCHMARK(BM_ClientCall)->UseRealTime();

// The attempt loop from a task of the runtime, as commands make their calls:
// the task starts the transfer on its worker's multi handle and parks; the
// reply wakes that worker, which drives the transfer to its end and runs the
// task on (one wake-up, as a blocking call has). The benchmark's loop itself
// runs inside the task.
void BM_ClientSendInTask(benchmark::State& state) {
  auto client = bench_client();
  const std::string url = service().base_url() + "/instance/me";
  Runtime runtime(2);
  std::promise<void> finished;
  runtime.spawn([&] {
    for (auto _ : state) {
      auto reply = backend::send_attempts(*client, backend::k_retry_attempts, [&] {
        return backend::bearer_auth(backend::http_request(backend::Method::Get, url), "id-token-for-the-bench");
      });
      if (!reply) state.SkipWithError("request failed");
      benchmark::DoNotOptimize(reply);
    }
    finished.set_value();
  });
  finished.get_future().wait();
}
BENCHMARK(BM_ClientSendInTask)->UseRealTime();

// What 1,000 calls waiting at once on a service that never answers cost in
// threads: the process's thread count while they all wait, less the count
// before they started (the runtime's pool and the event loop already run).
void BM_ThousandWaitingCalls(benchmark::State& state) {
  auto count_threads = [] {
    std::size_t n = 0;
    for ([[maybe_unused]] const auto& entry : std::filesystem::directory_iterator("/proc/self/task")) ++n;
    return n;
  };
  for (auto _ : state) {
    test::SilentHost host;
    if (!host.start()) {
      state.SkipWithError("no silent host");
      return;
    }
    auto client = bench_client();
    Runtime runtime(4);
    const std::size_t before = count_threads();
    std::atomic<int> ended{0};
    const std::string url = host.base_url() + "/instance/me";
    for (int i = 0; i < 1000; ++i) {
      runtime.spawn([&] {
        (void)client->http->send(backend::http_request(backend::Method::Get, url));
        ++ended;
      });
    }
    if (!host.wait_for_connections(1000)) state.SkipWithError("the calls did not all connect");
    const std::size_t during = count_threads();
    state.counters["pool_threads"] = runtime.pool_size();
    state.counters["threads_added"] = static_cast<double>(during) - static_cast<double>(before);
    host.stop();
    runtime.shutdown();
    benchmark::DoNotOptimize(ended.load());
  }
}
BENCHMARK(BM_ThousandWaitingCalls)->Iterations(1)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
