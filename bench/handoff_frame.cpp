// One 1 MiB hand-off frame through the `handoff_frame` command, from the
// invocation to the reply's JSON text at the responder (arguments, context,
// the request with its time limit, raw body, headers, base64, the reply's
// text), against the bare request for the same frame with raw libcurl plus
// base64 of the same bytes, over HTTPS on 127.0.0.1 with a kept-alive
// connection.
#include <benchmark/benchmark.h>

#include <curl/curl.h>

#include <future>
#include <memory>
#include <random>
#include <string>

#include "app/app_state.h"
#include "backend/mod.h"
#include "ipc/command.h"
#include "ipc/dispatcher.h"
#include "platform/secret.h"
#include "platform/sim/sim.h"
#include "shell/headless/headless_shell.h"
#include "support/fake_service.h"
#include "support/routes_handoff.h"
#include "util/crypto.h"
#include "util/json.h"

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

struct Collected {
  CURL* handle = nullptr;
  bool reserve = false;
  std::string body;
};

std::size_t collect(char* data, std::size_t size, std::size_t count, void* user) {
  auto* into = static_cast<Collected*>(user);
  if (into->reserve && into->body.empty()) {
    curl_off_t length = -1;
    curl_easy_getinfo(into->handle, CURLINFO_CONTENT_LENGTH_DOWNLOAD_T, &length);
    if (length > 0) into->body.reserve(static_cast<std::size_t>(length));
  }
  into->body.append(data, size * count);
  return size * count;
}

// `reserve`: the body's room made once from its declared length, as our
// client does, instead of growing as the pieces come.
void bare_request_plus_base64(benchmark::State& state, bool reserve) {
  const std::string url =
      "https://" + world().svc.host_and_port() + "/v1/browser-handoff/" + k_id + "/frame?since=0&wait=3000";
  const std::string ca = world().svc.ca_file().string();
  curl_global_init(CURL_GLOBAL_DEFAULT);
  Collected into{curl_easy_init(), reserve, {}};
  CURL* h = into.handle;
  curl_slist* headers = curl_slist_append(nullptr, "Authorization: Bearer access-token-for-the-bench");
  curl_easy_setopt(h, CURLOPT_URL, url.c_str());
  curl_easy_setopt(h, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(h, CURLOPT_CAINFO, ca.c_str());
  curl_easy_setopt(h, CURLOPT_HTTPHEADER, headers);
  curl_easy_setopt(h, CURLOPT_WRITEFUNCTION, &collect);
  curl_easy_setopt(h, CURLOPT_WRITEDATA, &into);
  for (auto _ : state) {
    // A fresh body each time, as any caller that keeps the reply has.
    std::string().swap(into.body);
    if (curl_easy_perform(h) != CURLE_OK || into.body.size() != k_frame_bytes) state.SkipWithError("request failed");
    std::string b64 = base64_encode(std::string_view(into.body));
    benchmark::DoNotOptimize(b64.data());
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * k_frame_bytes));
  curl_slist_free_all(headers);
  curl_easy_cleanup(h);
}

void BM_BareRequestPlusBase64(benchmark::State& state) { bare_request_plus_base64(state, false); }
BENCHMARK(BM_BareRequestPlusBase64)->UseRealTime()->Unit(benchmark::kMillisecond);

void BM_BareRequestReservedPlusBase64(benchmark::State& state) { bare_request_plus_base64(state, true); }
BENCHMARK(BM_BareRequestReservedPlusBase64)->UseRealTime()->Unit(benchmark::kMillisecond);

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

// The program as the bridge sees it: the headless shell with the AppState
// of a client signed in and bound to the fake assistant host.
struct Bridge {
  shell::HeadlessShell shell;
  explicit Bridge(std::shared_ptr<backend::BackendClient> client) {
    shell.manage(std::make_shared<app::AppState>(platform::sim::make_platform(), std::move(client)));
  }
};

// One invocation of `row` as the bridge makes it; true once the reply's
// JSON text (what the UI is handed) is in, with the frame in it.
bool frame_to_reply(benchmark::State& state, Bridge& bridge, const ipc::CommandRow& row) {
  std::promise<std::expected<std::string, json::OrderedJson>> answer;
  auto answered = answer.get_future();
  ipc::Invocation invocation;
  invocation.name = std::string(row.name);
  invocation.payload = json::Json{{"handoffId", k_id}, {"since", 0}};
  invocation.window = "main";
  invocation.shell = &bridge.shell;
  invocation.responder = ipc::Responder(
      [&answer](std::expected<std::string, json::OrderedJson> reply) { answer.set_value(std::move(reply)); });
  ipc::dispatch_row(&row, std::move(invocation));
  auto reply = answered.get();
  if (!reply || reply->size() < base64_encoded_size(k_frame_bytes)) {
    state.SkipWithError("frame failed");
    return false;
  }
  benchmark::DoNotOptimize(reply->data());
  return true;
}

// As the program runs it: the command's row through the dispatcher, the
// body in a task of the runtime (the transfer on its worker's event loop
// while the task is parked), answered at the responder.
void BM_HandoffFrame(benchmark::State& state) {
  Bridge bridge(bench_client());
  const ipc::CommandRow* row = ipc::find_command("handoff_frame");
  for (auto _ : state) {
    if (!frame_to_reply(state, bridge, *row)) break;
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * k_frame_bytes));
}
BENCHMARK(BM_HandoffFrame)->UseRealTime()->Unit(benchmark::kMillisecond);

// The same row run on this thread (the transfer blocks it), to tell the
// runtime's share from the body's.
void BM_HandoffFrameOnThisThread(benchmark::State& state) {
  Bridge bridge(bench_client());
  ipc::CommandRow row = *ipc::find_command("handoff_frame");
  row.kind = ipc::Kind::Sync;
  for (auto _ : state) {
    if (!frame_to_reply(state, bridge, row)) break;
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * k_frame_bytes));
}
BENCHMARK(BM_HandoffFrameOnThisThread)->UseRealTime()->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
