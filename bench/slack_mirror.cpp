// One cycle of the Slack mirror poller against the requests it has to make.
//
// The scene: six watched Slack threads, each answering a page of 50
// messages that are all mirrored already, and a direct-message search of 25
// hits that are all old; so a cycle is the thread list, six thread pages
// and, every fourth cycle, the search, with nothing to insert: what every
// quiet 15 seconds of a user who sent a few drafts costs. Everything runs
// against the fake service on 127.0.0.1 in this process, with the data
// folder in a temporary folder on the same disk as the user's.
//
// - BM_PollCycle: MirrorPoller::run_cycle (ledger read, the calls through
//   the service client, the strict readers, the session cache the thread
//   list refreshes, the target order).
// - BM_BareClientRequests: the same requests through the service client's
//   attempt loop, each reply parsed with plain nlohmann (the baseline).
// - BM_BareCurlRequests: the same requests on one reused libcurl handle.
#include <benchmark/benchmark.h>

#include <curl/curl.h>

#include <cstdlib>
#include <memory>
#include <string>

#include "backend/mod.h"
#include "platform/secret.h"
#include "slack/ledger.h"
#include "slack/poller.h"
#include "support/fake_service.h"
#include "support/routes_account.h"
#include "support/routes_chat.h"
#include "support/routes_slack.h"
#include "support/temp_dir.h"

namespace {

using namespace tallowmere;
using nlohmann::json;

constexpr int k_threads = 6;
constexpr int k_messages = 50;

struct Scene {
  test::TempDir data;
  test::FakeService svc;
  std::shared_ptr<test::FakeChatApi> chat = std::make_shared<test::FakeChatApi>();
  std::shared_ptr<test::FakeSlackTools> tools;
  std::shared_ptr<platform::sim::SimSecretBackend> store = std::make_shared<platform::sim::SimSecretBackend>();
  std::shared_ptr<backend::BackendClient> client;
  std::vector<json> thread_bodies;
  json search_body = {{"mode", "unreplied_dms"}, {"max_results", 25}, {"newer_than_days", 3}};

  Scene() {
    ::setenv("XDG_DATA_HOME", data.path().c_str(), 1);
    test::AccountRoutes::install(svc, {});
    chat->install(svc);
    tools = test::FakeSlackTools::install(svc);
    if (!svc.start().has_value()) std::abort();
    (void)store->set("id_token", "id-token-for-the-bench");
    (void)store->set("access_token", "access-token-for-the-bench");
    (void)store->set("expires_at", "99999999999");
    (void)store->set("account_id", "acct-bench");
    backend::BackendConfig config;
    config.chat_api_base = svc.base_url();
    config.contacts_api_base = svc.base_url();
    client = backend::BackendClient::create(
        {.config = config, .http = backend::HttpClient::create(backend::backend_http_settings()).value(), .store = store});

    slack::MirrorLedger ledger;
    ledger.dm_backfill_done = true;
    json hits = json::array();
    for (int t = 0; t < k_threads; ++t) {
      const std::string session = "session-" + std::to_string(t);
      const std::string channel = "C0" + std::to_string(t) + "ABCDEF";
      chat->put_session({{"id", session},
                         {"title_plaintext", "Slack with person " + std::to_string(t)},
                         {"created_at", "2026-01-01T00:00:00Z"},
                         {"updated_at", "2026-01-01T00:00:00Z"},
                         {"recipient_name", "Person " + std::to_string(t)},
                         {"recipient_handle", "@person" + std::to_string(t)},
                         {"channel", "slack"},
                         {"status", "open"}});
      const std::string sent = "1765000000.000100";
      ledger.threads[session + "|T0BENCH|" + channel] = {sent, "1766000000.000000", "1766000000.000000", false};
      json messages = json::array();
      for (int m = 0; m < k_messages; ++m) {
        messages.push_back({{"ts", "17650" + std::to_string(10000 + m) + ".000200"},
                            {"user", "U0" + std::to_string(m % 3)},
                            {"text", "Thanks, that works for me. Let's meet on Thursday at " + std::to_string(m % 12) +
                                         " and go through the numbers <@U042> shared."},
                            {"thread_ts", sent},
                            {"reply_count", nullptr}});
      }
      tools->set_thread(channel, sent, test::FakeSlackTools::thread_page(messages));
      thread_bodies.push_back({{"channel", channel}, {"thread_ts", sent}, {"limit", 50}, {"account", "T0BENCH"}});
      for (int h = 0; h < 4 && hits.size() < 25; ++h) hits.push_back(test::FakeSlackTools::hit(channel, "1700000000.0001", "old"));
    }
    tools->set_search("T0BENCH", test::FakeSlackTools::search_reply(hits));
    search_body["account"] = "T0BENCH";
    slack::save_mirror_ledger(*store, ledger);
  }
};

Scene& scene() {
  static Scene* s = new Scene();
  return *s;
}

void BM_PollCycle(benchmark::State& state) {
  auto& s = scene();
  slack::MirrorPoller::Options options;
  options.client = [&s] { return s.client; };
  options.schedule = [](std::chrono::milliseconds, std::function<void()>) {};
  auto poller = slack::MirrorPoller::create(std::move(options));
  poller->run_cycle();  // the first cycle of an account reads its settings once
  for (auto _ : state) poller->run_cycle();
  state.counters["cycles"] = static_cast<double>(poller->cycles());
}
BENCHMARK(BM_PollCycle)->UseRealTime()->Unit(benchmark::kMicrosecond);

void BM_BareClientRequests(benchmark::State& state) {
  auto& s = scene();
  const std::string sessions = s.svc.base_url() + "/chat/sessions";
  const std::string thread = s.svc.base_url() + "/v1/tools/slack_get_thread";
  const std::string search = s.svc.base_url() + "/v1/tools/slack_search";
  std::uint64_t n = 0;
  auto post = [&](const std::string& url, const json& body) {
    auto reply = backend::send_attempts(*s.client, 1, [&] {
      return backend::json_body(
          backend::bearer_auth(backend::http_request(backend::Method::Post, url), "access-token-for-the-bench"), body);
    });
    if (!reply) return false;
    benchmark::DoNotOptimize(json::parse(reply->body));
    return true;
  };
  for (auto _ : state) {
    auto list = backend::send_attempts(*s.client, 1, [&] {
      return backend::bearer_auth(backend::http_request(backend::Method::Get, sessions), "id-token-for-the-bench");
    });
    if (!list) state.SkipWithError("request failed");
    else benchmark::DoNotOptimize(json::parse(list->body));
    for (const auto& body : s.thread_bodies) {
      if (!post(thread, body)) state.SkipWithError("request failed");
    }
    if (++n % 4 == 0 && !post(search, s.search_body)) state.SkipWithError("request failed");
  }
}
BENCHMARK(BM_BareClientRequests)->UseRealTime()->Unit(benchmark::kMicrosecond);

std::size_t collect(char* data, std::size_t size, std::size_t count, void* user) {
  static_cast<std::string*>(user)->append(data, size * count);
  return size * count;
}

void BM_BareCurlRequests(benchmark::State& state) {
  auto& s = scene();
  curl_global_init(CURL_GLOBAL_DEFAULT);
  CURL* h = curl_easy_init();
  curl_slist* get_headers = curl_slist_append(nullptr, "Authorization: Bearer id-token-for-the-bench");
  curl_slist* post_headers = curl_slist_append(nullptr, "Authorization: Bearer access-token-for-the-bench");
  post_headers = curl_slist_append(post_headers, "Content-Type: application/json");
  std::string body;
  curl_easy_setopt(h, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(h, CURLOPT_WRITEFUNCTION, &collect);
  curl_easy_setopt(h, CURLOPT_WRITEDATA, &body);
  const std::string sessions = s.svc.base_url() + "/chat/sessions";
  const std::string thread = s.svc.base_url() + "/v1/tools/slack_get_thread";
  const std::string search = s.svc.base_url() + "/v1/tools/slack_search";
  auto perform = [&](const std::string& url, const std::string* post) {
    body.clear();
    curl_easy_setopt(h, CURLOPT_URL, url.c_str());
    if (post) {
      curl_easy_setopt(h, CURLOPT_HTTPHEADER, post_headers);
      curl_easy_setopt(h, CURLOPT_POSTFIELDS, post->c_str());
    } else {
      curl_easy_setopt(h, CURLOPT_HTTPHEADER, get_headers);
      curl_easy_setopt(h, CURLOPT_HTTPGET, 1L);
    }
    if (curl_easy_perform(h) != CURLE_OK) return false;
    benchmark::DoNotOptimize(json::parse(body));
    return true;
  };
  std::vector<std::string> thread_texts;
  for (const auto& b : s.thread_bodies) thread_texts.push_back(b.dump());
  const std::string search_text = s.search_body.dump();
  std::uint64_t n = 0;
  for (auto _ : state) {
    if (!perform(sessions, nullptr)) state.SkipWithError("request failed");
    for (const auto& text : thread_texts) {
      if (!perform(thread, &text)) state.SkipWithError("request failed");
    }
    if (++n % 4 == 0 && !perform(search, &search_text)) state.SkipWithError("request failed");
  }
  curl_slist_free_all(get_headers);
  curl_slist_free_all(post_headers);
  curl_easy_cleanup(h);
}
BENCHMARK(BM_BareCurlRequests)->UseRealTime()->Unit(benchmark::kMicrosecond);

}  // namespace

BENCHMARK_MAIN();
