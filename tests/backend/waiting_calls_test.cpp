// Service calls made from tasks of the runtime, as commands make them: a
// call that waits on the network, on a retry back-off or on a token refresh
// holds no thread, so a stalled service cannot take the pool away from
// everything else.
#include <gtest/gtest.h>

#include <pthread.h>
#include <sys/resource.h>

#include <atomic>
#include <filesystem>
#include <functional>
#include <future>
#include <memory>
#include <string>
#include <vector>

#include "backend/auth.h"
#include "backend/call.h"
#include "backend/http_in_transfer.h"
#include "backend/mod.h"
#include "backend/retry.h"
#include "backend/session.h"
#include "platform/secret.h"
#include "support/fake_service.h"
#include "support/signal.h"
#include "support/silent_host.h"
#include "util/clock.h"
#include "util/fiber.h"
#include "util/runtime.h"

namespace tallowmere::backend {
namespace {

using namespace std::chrono_literals;
using test::FakeService;
using test::Reply;
using test::SilentHost;

std::size_t thread_count() {
  std::size_t n = 0;
  for ([[maybe_unused]] const auto& entry : std::filesystem::directory_iterator("/proc/self/task")) ++n;
  return n;
}

// Each waiting call keeps a socket open, and the silent host its end.
void allow_open_files(rlim_t wanted) {
  rlimit limit{};
  if (::getrlimit(RLIMIT_NOFILE, &limit) != 0 || limit.rlim_cur >= wanted) return;
  limit.rlim_cur = std::min(wanted, limit.rlim_max);
  ::setrlimit(RLIMIT_NOFILE, &limit);
}

// Runs `body` as a task of `runtime` and waits for it.
template <class F>
auto in_task(Runtime& runtime, F body) {
  std::promise<decltype(body())> result;
  runtime.spawn([&] { result.set_value(body()); });
  return result.get_future().get();
}

std::shared_ptr<BackendClient> signed_in_client(const std::string& api_base, std::shared_ptr<HttpClient> http,
                                                std::shared_ptr<Clock> clock = nullptr) {
  auto store = std::make_shared<platform::sim::SimSecretBackend>();
  (void)store->set("id_token", "id-1");
  (void)store->set("access_token", "acc-1");
  (void)store->set("expires_at", "99999999999");
  BackendConfig config;
  config.api_base = api_base;
  return BackendClient::create({.config = config, .http = std::move(http), .store = store, .clock = std::move(clock)});
}

std::expected<SuccessReply, BackendError> get_probe(BackendClient& client) {
  auto url = join_service_url(client.config.api_base, "/probe");
  if (!url) return std::unexpected(std::move(url.error()));
  return get_with_bearer(client, *url, "id_token");
}

TEST(CallsInTasks, AThousandCallsToASilentHostCostNoThreadAndLeaveThePoolFree) {
  allow_open_files(4096);
  SilentHost silent;
  ASSERT_TRUE(silent.start().has_value());
  FakeService svc;
  ASSERT_TRUE(svc.start().has_value());
  svc.on("GET", "/probe", Reply::json(200, {{"ok", true}}));
  auto http = HttpClient::create(backend_http_settings()).value();
  auto stalled = signed_in_client(silent.base_url(), http);
  auto live = signed_in_client(svc.base_url(), http);

  Runtime runtime(2);
  constexpr int k_calls = 1000;
  std::atomic<int> ended{0};
  std::atomic<int> transport_errors{0};
  for (int i = 0; i < k_calls; ++i) {
    runtime.spawn([&] {
      auto reply = get_probe(*stalled);
      if (!reply && reply.error().kind == BackendError::Kind::Transport) ++transport_errors;
      ++ended;
    });
  }
  ASSERT_TRUE(silent.wait_for_connections(k_calls));
  // All connected on a pool of two; the process (with the fake service's
  // own threads) has a few dozen threads, not one per call.
  EXPECT_LT(thread_count(), 100u);

  // Both workers are free for everything else meanwhile.
  for (int i = 0; i < 8; ++i) {
    auto reply = in_task(runtime, [&] { return get_probe(*live); });
    ASSERT_TRUE(reply.has_value()) << backend_error_to_string(reply.error());
    EXPECT_EQ(reply->body, R"({"ok":true})");
  }
  EXPECT_EQ(ended.load(), 0);

  // The host going away ends every call, each with its own error.
  silent.stop();
  runtime.shutdown();
  EXPECT_EQ(ended.load(), k_calls);
  EXPECT_EQ(transport_errors.load(), k_calls);
}

TEST(CallsInTasks, RetryWaitsHoldNoThread) {
  FakeService svc;
  ASSERT_TRUE(svc.start().has_value());
  // Each reply closes its connection: the fake service has a few threads,
  // and a kept-alive connection would hold one.
  svc.on("GET", "/probe", Reply::json(503, {{"error", "busy"}}).with_header("Connection", "close"));
  auto client = signed_in_client(svc.base_url(), HttpClient::create(backend_http_settings()).value());

  // One worker: were a back-off to hold it, the calls would go one after
  // another, each with its two waits, and the service would see the
  // sixty-fourth first attempt only after half a minute or more.
  Runtime runtime(1);
  constexpr int k_calls = 64;
  std::atomic<int> http_errors{0};
  for (int i = 0; i < k_calls; ++i) {
    runtime.spawn([&] {
      auto reply = get_probe(*client);
      if (!reply && reply.error().kind == BackendError::Kind::Http && reply.error().status == 503) ++http_errors;
    });
  }
  EXPECT_TRUE(svc.wait_for_requests(k_calls, 10s));
  runtime.shutdown();
  EXPECT_EQ(http_errors.load(), k_calls);
  EXPECT_EQ(svc.request_count(), static_cast<std::size_t>(k_calls * 3));
}

TEST(CallsInTasks, AStreamIsHandedOverOnTheTasksOwnThreadWholeAndInOrder) {
  FakeService svc;
  ASSERT_TRUE(svc.start().has_value());
  // More than the client buffers for a slow reader, in uneven pieces.
  std::string body;
  for (int i = 0; body.size() < (5u << 20); ++i) body += fmt::format("line {}\n", i);
  std::vector<test::Chunk> chunks;
  for (std::size_t at = 0; at < body.size(); at += 300'001) chunks.push_back({body.substr(at, 300'001)});
  svc.on("GET", "/big", Reply::stream(std::move(chunks), "text/plain"));
  auto http = HttpClient::create(backend_http_settings()).value();

  Runtime runtime(2);
  struct Seen {
    std::string received;
    std::uint16_t status = 0;
    bool same_thread = true;
    StreamEnd end = StreamEnd::Stopped;
  };
  // Handed over by the task, or called from within the transfer itself.
  for (const bool in_transfer : {false, true}) {
    Seen seen = in_task(runtime, [&] {
      Seen out;
      const pthread_t self = pthread_self();
      StreamHandler handler{[&](std::uint16_t s, const auto&) {
                              out.status = s;
                              out.same_thread = out.same_thread && pthread_equal(self, pthread_self());
                              return true;
                            },
                            [&](std::string_view chunk) {
                              out.same_thread = out.same_thread && pthread_equal(self, pthread_self());
                              // A slow reader: the client must hold the rest back, not drop it.
                              if (out.received.empty() && !in_transfer) fiber::sleep_for(50ms);
                              out.received += chunk;
                              return true;
                            }};
      const auto request = http_request(Method::Get, svc.base_url() + "/big");
      out.end = (in_transfer ? stream_in_transfer(*http, request, handler) : http->stream(request, handler)).value();
      return out;
    });
    EXPECT_EQ(seen.end, StreamEnd::Complete) << in_transfer;
    EXPECT_EQ(seen.status, 200) << in_transfer;
    EXPECT_TRUE(seen.same_thread) << in_transfer;
    EXPECT_TRUE(seen.received == body) << seen.received.size() << " of " << body.size() << " bytes, " << in_transfer;
  }
}

TEST(CallsInTasks, AStreamInATaskEndsOnCancelOrWhenItsHandlerSaysSo) {
  FakeService svc;
  ASSERT_TRUE(svc.start().has_value());
  Reply silent_after_head = Reply::stream({{"data: x\n\n"}});
  silent_after_head.endless = true;
  svc.on("GET", "/forever", silent_after_head);
  auto http = HttpClient::create(backend_http_settings()).value();
  Runtime runtime(1);

  const auto forever = http_request(Method::Get, svc.base_url() + "/forever");
  for (const bool in_transfer : {false, true}) {
    auto stream = [&](const StreamHandler& handler, const std::atomic<bool>* cancel) {
      return (in_transfer ? stream_in_transfer(*http, forever, handler, cancel) : http->stream(forever, handler, cancel))
          .value();
    };
    // The flag is set by someone else while nothing arrives.
    std::atomic<bool> cancel{false};
    test::Signal first_piece;
    std::future<StreamEnd> cancelled = std::async(std::launch::async, [&] {
      return in_task(runtime, [&] {
        StreamHandler handler{nullptr, [&](std::string_view) {
                                first_piece.set();
                                return true;
                              }};
        return stream(handler, &cancel);
      });
    });
    ASSERT_TRUE(first_piece.wait());
    cancel = true;
    EXPECT_EQ(cancelled.get(), StreamEnd::Cancelled) << in_transfer;

    StreamHandler stopping{nullptr, [](std::string_view) { return false; }};
    EXPECT_EQ(in_task(runtime, [&] { return stream(stopping, nullptr); }), StreamEnd::Stopped) << in_transfer;
    StreamHandler refusing{[](std::uint16_t, const auto&) { return false; }, nullptr};
    EXPECT_EQ(in_task(runtime, [&] { return stream(refusing, nullptr); }), StreamEnd::Stopped) << in_transfer;
  }
}

TEST(CallsInTasks, ConcurrentRefreshesInTasksSendOneRequest) {
  FakeService svc;
  ASSERT_TRUE(svc.start({.tls = true}).has_value());
  svc.on("POST", "/oauth2/token", [](const test::RecordedRequest&) {
    return Reply::json(200, {{"access_token", "acc-new"}, {"id_token", "id-new"}, {"expires_in", 3600}}).after(200ms);
  });
  auto store = std::make_shared<platform::sim::SimSecretBackend>();
  (void)store->set("access_token", "acc-old");
  (void)store->set("id_token", "id-old");
  (void)store->set("refresh_token", "ref-1");
  (void)store->set("expires_at", "1");
  BackendConfig config;
  config.auth_domain = svc.host_and_port();
  config.oauth_client_id = "client-1";
  auto client = BackendClient::create(
      {.config = config, .http = HttpClient::create(backend_http_settings(svc.ca_file())).value(), .store = store});

  Runtime runtime(1);
  std::atomic<int> succeeded{0};
  for (int i = 0; i < 32; ++i) {
    runtime.spawn([&] {
      if (ensure_fresh_tokens(*client)) ++succeeded;
    });
  }
  runtime.shutdown();
  EXPECT_EQ(succeeded.load(), 32);
  EXPECT_EQ(svc.requests("POST", "/oauth2/token").size(), 1u);
  EXPECT_EQ(store->get("access_token").value(), "acc-new");
}

TEST(CallsInTasks, ASessionCheckDuringAStalledRefreshLeavesNoThreadBehind) {
  SilentHost silent;
  ASSERT_TRUE(silent.start().has_value());
  auto store = std::make_shared<platform::sim::SimSecretBackend>();
  (void)store->set("id_token", "id-old");
  (void)store->set("refresh_token", "ref-1");
  BackendConfig config;
  config.auth_domain = fmt::format("127.0.0.1:{}", silent.port());
  config.oauth_client_id = "client-1";
  auto client = BackendClient::create(
      {.config = config, .http = HttpClient::create(backend_http_settings()).value(), .store = store});

  (void)async_runtime();  // its pool exists before the count
  refresh_session(client, 20ms);
  ASSERT_TRUE(silent.wait_for_connections(1));
  const std::size_t threads_before = thread_count();
  for (int i = 0; i < 20; ++i) refresh_session(client, 20ms);
  EXPECT_EQ(thread_count(), threads_before);
  // Every check joined the one refresh still in flight.
  EXPECT_EQ(silent.accepted(), 1u);
  silent.stop();
  // The refresh in flight ends once the host is gone. It is waited for, so
  // that no transfer is still being torn down while the process exits.
  ASSERT_TRUE(ensure_fresh_tokens_until(client, *client->clock, client->clock->instant() + 30s).has_value());
  const auto deadline = std::chrono::steady_clock::now() + 30s;
  while (client.use_count() > 1 && std::chrono::steady_clock::now() < deadline) std::this_thread::yield();
  EXPECT_EQ(client.use_count(), 1);
}

}  // namespace
}  // namespace tallowmere::backend
