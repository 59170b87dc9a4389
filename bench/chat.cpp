// The chat's costs that users feel:
// - the relay of a streamed reply, per chunk: event-stream parsing, the
//   chunk's JSON and its broadcast, against the bare parse (line splitting
//   and the strict JSON parse of every event's data) in the same process;
// - listing a thread of 1k and 10k messages: from the local store alone
//   (the answer when the chat API fails), and the whole sync (the page from
//   the fake chat API on loopback, written into the store, read back).
#include <benchmark/benchmark.h>

#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "backend/chat.h"
#include "backend/mod.h"
#include "chat/sse.h"
#include "chat/store.h"
#include "platform/secret.h"
#include "support/fake_service.h"
#include "support/temp_dir.h"
#include "util/clock.h"
#include "util/json.h"

namespace {

using namespace tallowmere;

// A reply of `n` deltas of a few words each, as the host streams it.
std::string reply_body(std::size_t n) {
  std::string out;
  for (std::size_t i = 0; i < n; ++i) {
    out += R"(data: {"id":"chatcmpl-1","object":"chat.completion.chunk","choices":[{"index":0,"delta":{"content":"word )" +
           std::to_string(i) + R"( and more "}}]})" + "\n\n";
  }
  out += "data: [DONE]\n\n";
  return out;
}

constexpr std::size_t k_chunks = 1000;
constexpr std::size_t k_piece = 1400;  // about one TCP segment per read

void BM_BareParse(benchmark::State& state) {
  const std::string body = reply_body(k_chunks);
  std::size_t parsed = 0;
  for (auto _ : state) {
    std::string line;
    for (std::size_t at = 0; at < body.size(); at += k_piece) {
      std::string_view piece(body.data() + at, std::min(k_piece, body.size() - at));
      while (!piece.empty()) {
        const void* nl = std::memchr(piece.data(), '\n', piece.size());
        if (nl == nullptr) {
          line.append(piece);
          break;
        }
        const auto n = static_cast<std::size_t>(static_cast<const char*>(nl) - piece.data());
        line.append(piece.substr(0, n));
        piece.remove_prefix(n + 1);
        if (line.starts_with("data: ") && line != "data: [DONE]") {
          auto v = json::parse_strict_ordered(std::string_view(line).substr(6));
          benchmark::DoNotOptimize(v);
          ++parsed;
        }
        line.clear();
      }
    }
  }
  state.counters["chunks/s"] = benchmark::Counter(static_cast<double>(parsed), benchmark::Counter::kIsRate);
  state.SetItemsProcessed(static_cast<std::int64_t>(parsed));
}
BENCHMARK(BM_BareParse);

void BM_Relay(benchmark::State& state) {
  const std::string body = reply_body(k_chunks);
  // The broadcast: the compact chunk text handed to every window's queue.
  std::vector<std::string> windows[3];
  std::size_t relayed = 0;
  for (auto _ : state) {
    for (auto& w : windows) w.clear();
    chat::SseParser parser;
    chat::StreamAccumulator acc;
    acc.message_id = "5f0c6a52-8d7e-4b19-a2c4-5e9d1b7f0a63";
    acc.emit = [&](const json::OrderedJson& chunk) {
      std::string text = json::dump(chunk);
      for (auto& w : windows) w.push_back(text);
      ++relayed;
    };
    for (std::size_t at = 0; at < body.size(); at += k_piece) {
      if (chat::feed_sse_bytes(parser, std::string_view(body).substr(at, k_piece), acc)) break;
    }
    (void)chat::finish_sse_stream(parser, acc);
  }
  state.counters["chunks/s"] = benchmark::Counter(static_cast<double>(relayed), benchmark::Counter::kIsRate);
  state.SetItemsProcessed(static_cast<std::int64_t>(relayed));
}
BENCHMARK(BM_Relay);

chat::ChatMessage message(std::size_t i) {
  chat::ChatMessage m;
  m.id = "m-" + std::to_string(100000 + i);
  m.session_id = "thread-1";
  m.role = i % 2 ? "assistant" : "user";
  m.body = "A message of ordinary length, a sentence or two that a person might type into the chat. #" +
           std::to_string(i);
  m.status = "sent";
  m.created_at = "2026-12-17T10:" + std::to_string(10 + i / 6000) + ":" + std::to_string(100000 + i) + "Z";
  m.kind = "text";
  return m;
}

void BM_ListFromStore(benchmark::State& state) {
  test::TempDir dir;
  const auto n = static_cast<std::size_t>(state.range(0));
  for (std::size_t i = 0; i < n; ++i) chat::write_chat_message(dir.path(), message(i));
  for (auto _ : state) {
    auto list = chat::load_chat_messages(dir.path(), "thread-1");
    if (list.size() != n) state.SkipWithError("lost messages");
    benchmark::DoNotOptimize(list);
  }
}
BENCHMARK(BM_ListFromStore)->Arg(1000)->Arg(10000)->Unit(benchmark::kMillisecond);

void BM_SyncThread(benchmark::State& state) {
  test::TempDir data;
  ::setenv("XDG_DATA_HOME", data.path().c_str(), 1);
  const auto n = static_cast<std::size_t>(state.range(0));
  nlohmann::json page = {{"messages", nlohmann::json::array()}};
  for (std::size_t i = 0; i < n; ++i) {
    auto m = message(i);
    page["messages"].push_back({{"id", m.id}, {"session_id", m.session_id}, {"role", m.role},
                                {"body_plaintext", m.body}, {"status", m.status}, {"created_at", m.created_at},
                                {"kind", "text"}});
  }
  test::FakeService svc;
  if (!svc.start().has_value()) std::abort();
  svc.on("GET", "/chat/sessions/thread-1/messages", test::Reply::json(200, page));
  auto store = std::make_shared<platform::sim::SimSecretBackend>();
  (void)store->set("id_token", "id");
  (void)store->set("access_token", "acc");
  (void)store->set("expires_at", "9999999999");
  backend::BackendConfig config;
  config.chat_api_base = svc.base_url();
  auto client = backend::BackendClient::create(
      {.config = config, .http = backend::HttpClient::create(backend::backend_http_settings()).value(), .store = store});
  for (auto _ : state) {
    auto list = backend::sync_session_messages(*client, "thread-1");
    if (!list || list->size() != n) state.SkipWithError("sync failed");
  }
}
BENCHMARK(BM_SyncThread)->Arg(1000)->Arg(10000)->Unit(benchmark::kMillisecond)->Iterations(3);

}  // namespace

BENCHMARK_MAIN();
