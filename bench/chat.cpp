// The chat's costs that users feel:
// - the relay of a streamed reply, per chunk: event-stream parsing, the
//   chunk's JSON and its broadcast, against the bare parse (line splitting
//   and the strict JSON parse of every event's data) in the same process;
// - listing a thread of 1k and 10k messages: from the local store alone
//   (the answer when the chat API fails), and the whole `list_messages`
//   (the page from the fake chat API on loopback, applied to the store, read
//   back, and the reply text), for a thread opened again and one opened for
//   the first time.
#include <benchmark/benchmark.h>

#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "backend/chat.h"
#include "backend/mod.h"
#include "chat/records.h"
#include "chat/sse.h"
#include "chat/store.h"
#include "platform/secret.h"
#include "support/fake_service.h"
#include "support/temp_dir.h"
#include "util/clock.h"
#include "util/fs.h"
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

// One stored message read back from its bytes: the parse a listing makes
// per file, against the strict JSON parse of the same bytes alone.
void BM_ParseStoredMessage(benchmark::State& state) {
  const std::string text = chat::serialize_chat_message(message(7));
  for (auto _ : state) {
    if (state.range(0) == 0) {
      auto value = json::parse_strict(text);
      benchmark::DoNotOptimize(value);
    } else {
      auto record = chat::parse_chat_message(text);
      benchmark::DoNotOptimize(record);
    }
  }
}
BENCHMARK(BM_ParseStoredMessage)->Arg(0)->Arg(1);

// The reading half of a listing alone: every file of the thread read, none
// parsed. What the file system costs, as a floor for BM_ListFromStore.
void BM_ReadThreadFiles(benchmark::State& state) {
  test::TempDir dir;
  const auto n = static_cast<std::size_t>(state.range(0));
  for (std::size_t i = 0; i < n; ++i) chat::write_chat_message(dir.path(), message(i));
  const auto folder = chat::chat_message_dir(dir.path(), "thread-1");
  for (auto _ : state) {
    std::size_t bytes = 0;
    for (const auto& entry : std::filesystem::directory_iterator(folder)) {
      if (auto text = fs::read_file(entry.path())) bytes += text->size();
    }
    benchmark::DoNotOptimize(bytes);
  }
}
BENCHMARK(BM_ReadThreadFiles)->Arg(1000)->Arg(10000)->Unit(benchmark::kMillisecond);

// What `list_messages` does: the page from the fake chat API on loopback,
// applied to the store, the thread read back and indexed, and the reply
// text the bridge hands to the page.
class ListSetup {
 public:
  explicit ListSetup(std::size_t n) {
    ::setenv("XDG_DATA_HOME", data_.path().c_str(), 1);
    nlohmann::json page = {{"messages", nlohmann::json::array()}};
    for (std::size_t i = 0; i < n; ++i) {
      auto m = message(i);
      page["messages"].push_back({{"id", m.id}, {"session_id", m.session_id}, {"role", m.role},
                                  {"body_plaintext", m.body}, {"status", m.status}, {"created_at", m.created_at},
                                  {"kind", "text"}});
    }
    if (!svc_.start().has_value()) std::abort();
    svc_.on("GET", "/chat/sessions/thread-1/messages", test::Reply::json(200, page));
    auto store = std::make_shared<platform::sim::SimSecretBackend>();
    (void)store->set("id_token", "id");
    (void)store->set("access_token", "acc");
    (void)store->set("account_id", "acct-1");
    (void)store->set("expires_at", "9999999999");
    backend::BackendConfig config;
    config.chat_api_base = svc_.base_url();
    client_ = backend::BackendClient::create(
        {.config = config, .http = backend::HttpClient::create(backend::backend_http_settings()).value(), .store = store});
  }
  backend::BackendClient& client() { return *client_; }
  std::filesystem::path thread_folder() {
    return chat::chat_message_dir(chat::current_chat_store_dir(*client_->store), "thread-1");
  }

 private:
  test::TempDir data_;
  test::FakeService svc_;
  std::shared_ptr<backend::BackendClient> client_;
};

bool list_once(benchmark::State& state, backend::BackendClient& client, std::size_t n) {
  auto list = backend::sync_session_messages(client, "thread-1");
  if (!list || list->size() != n) {
    state.SkipWithError("sync failed");
    return false;
  }
  std::string text = chat::serialize_chat_messages(*list);
  benchmark::DoNotOptimize(text);
  return true;
}

// A thread opened again: the store already holds what the page brings,
// written long enough ago to count as settled (the hook spares the bench
// two seconds of waiting after the first opening wrote the files).
void BM_ListMessages(benchmark::State& state) {
  const auto n = static_cast<std::size_t>(state.range(0));
  ListSetup setup(n);
  chat::testing::SettleFilesAtOnce settled;
  if (!list_once(state, setup.client(), n)) return;
  for (auto _ : state) {
    if (!list_once(state, setup.client(), n)) break;
  }
}
BENCHMARK(BM_ListMessages)->Arg(1000)->Arg(10000)->Unit(benchmark::kMillisecond);

// The same thread opened for the first time since the program started: its
// files are on disk, but none has been read by this process yet.
void BM_ListMessagesAfterStart(benchmark::State& state) {
  const auto n = static_cast<std::size_t>(state.range(0));
  ListSetup setup(n);
  chat::testing::SettleFilesAtOnce settled;
  if (!list_once(state, setup.client(), n)) return;
  for (auto _ : state) {
    state.PauseTiming();
    chat::testing::forget_read_files();
    state.ResumeTiming();
    if (!list_once(state, setup.client(), n)) break;
  }
}
BENCHMARK(BM_ListMessagesAfterStart)->Arg(1000)->Arg(10000)->Unit(benchmark::kMillisecond);

// A thread opened for the first time on this machine: every message is
// new to the store and written with the atomic write.
void BM_ListMessagesFirstTime(benchmark::State& state) {
  const auto n = static_cast<std::size_t>(state.range(0));
  ListSetup setup(n);
  for (auto _ : state) {
    state.PauseTiming();
    std::filesystem::remove_all(setup.thread_folder());
    state.ResumeTiming();
    if (!list_once(state, setup.client(), n)) break;
  }
}
BENCHMARK(BM_ListMessagesFirstTime)->Arg(1000)->Arg(10000)->Unit(benchmark::kMillisecond)->Iterations(3);


}  // namespace

BENCHMARK_MAIN();
