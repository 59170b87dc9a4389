// An approval's own cost: an integration-write card approved through the
// card command (locate, read the payload, build and send the effect, record
// the outcome, write the whole card back, re-index it) against raw libcurl
// making the same two exchanges with the same bytes. The effect goes on a
// connection of its own in both (an approved effect must never be replayed
// by the HTTP library); the write-back reuses a pooled connection in both.
#include <benchmark/benchmark.h>

#include <curl/curl.h>

#include <memory>
#include <string>

#include "backend/mod.h"
#include "cards/integration_cards.h"
#include "platform/secret.h"
#include "support/fake_service.h"

namespace {

using namespace tallowmere;

constexpr const char* k_payload =
    R"({"bodyJson":"{\"text\":\"Follow up on the renewal\"}","connection":"crm","method":"POST","path":"/notes","status":"pending"})";

test::FakeService& service() {
  static test::FakeService* svc = [] {
    auto* s = new test::FakeService();
    if (!s->start().has_value()) std::abort();
    s->on("POST", "/v1/integrations/write", test::Reply::json(200, {{"ok", true}, {"id", "note-1"}}));
    s->on("POST", "/chat/sessions/s1/messages", test::Reply::empty(201));
    return s;
  }();
  return *svc;
}

std::size_t collect(char* data, std::size_t size, std::size_t count, void* user) {
  static_cast<std::string*>(user)->append(data, size * count);
  return size * count;
}

CURL* post_handle(const std::string& url, curl_slist* headers, const std::string& body, std::string& reply) {
  CURL* h = curl_easy_init();
  curl_easy_setopt(h, CURLOPT_URL, url.c_str());
  curl_easy_setopt(h, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(h, CURLOPT_USERAGENT, "Tallowmere-Windows/0.1.89");
  curl_easy_setopt(h, CURLOPT_HTTPHEADER, headers);
  curl_easy_setopt(h, CURLOPT_POSTFIELDS, body.c_str());
  curl_easy_setopt(h, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(body.size()));
  curl_easy_setopt(h, CURLOPT_WRITEFUNCTION, &collect);
  curl_easy_setopt(h, CURLOPT_WRITEDATA, &reply);
  return h;
}

void BM_RawCurlTwoExchanges(benchmark::State& state) {
  curl_global_init(CURL_GLOBAL_DEFAULT);
  curl_slist* headers = curl_slist_append(nullptr, "Authorization: Bearer id-token-for-the-bench");
  headers = curl_slist_append(headers, "Content-Type: application/json");
  const std::string effect_body = R"({"body":{"text":"Follow up on the renewal"},"connection":"crm","method":"POST","path":"/notes"})";
  const std::string row =
      R"({"body_plaintext":"","created_at":"2026-01-01T00:00:00.000Z","id":"card-1","kind":"integration_write","payload_json":"{\"bodyJson\":\"{\\\"text\\\":\\\"Follow up on the renewal\\\"}\",\"connection\":\"crm\",\"errorMessage\":null,\"method\":\"POST\",\"path\":\"/notes\",\"responseStatus\":200,\"status\":\"applied\"}","role":"assistant","status":"sent"})";
  std::string reply;
  CURL* effect = post_handle(service().base_url() + "/v1/integrations/write", headers, effect_body, reply);
  curl_easy_setopt(effect, CURLOPT_FRESH_CONNECT, 1L);
  CURL* write_back = post_handle(service().base_url() + "/chat/sessions/s1/messages", headers, row, reply);
  for (auto _ : state) {
    reply.clear();
    if (curl_easy_perform(effect) != CURLE_OK || curl_easy_perform(write_back) != CURLE_OK) {
      state.SkipWithError("request failed");
    }
    benchmark::DoNotOptimize(reply.data());
  }
  curl_easy_cleanup(effect);
  curl_easy_cleanup(write_back);
  curl_slist_free_all(headers);
}
BENCHMARK(BM_RawCurlTwoExchanges)->UseRealTime();

void BM_ApproveIntegrationWrite(benchmark::State& state) {
  auto store = std::make_shared<platform::sim::SimSecretBackend>();
  (void)store->set("id_token", "id-token-for-the-bench");
  (void)store->set("access_token", "access-token-for-the-bench");
  (void)store->set("expires_at", "99999999999");
  backend::BackendConfig config;
  config.chat_api_base = service().base_url();
  config.contacts_api_base = service().base_url();
  auto client = backend::BackendClient::create(
      {.config = config, .http = backend::HttpClient::create(backend::backend_http_settings()).value(), .store = store});
  const cards::CardRef card{"card-1", "s1", k_payload, std::nullopt};
  for (auto _ : state) {
    auto reply = cards::apply_integration_write(*client, card);
    if (!reply || reply->status != "applied") state.SkipWithError("approval failed");
    benchmark::DoNotOptimize(reply);
  }
}
BENCHMARK(BM_ApproveIntegrationWrite)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
