#include "util/runtime.h"

#include <pthread.h>

#include <algorithm>
#include <condition_variable>
#include <exception>
#include <map>
#include <mutex>
#include <optional>
#include <thread>
#include <vector>

#include <asio/bind_executor.hpp>
#include <asio/executor_work_guard.hpp>
#include <asio/io_context.hpp>
#include <asio/post.hpp>
#include <asio/steady_timer.hpp>
#include <asio/strand.hpp>

#include "util/log.h"

namespace tallowmere {

namespace {

// A task that throws has a bug; it must not take a worker thread down with it.
void run_guarded(const Runtime::Task& task) {
  try {
    task();
  } catch (const std::exception& e) {
    log::error("tallowmere::runtime", "uncaught exception in task", {{"thread", current_thread_name()}, {"error", e.what()}});
  } catch (...) {
    log::error("tallowmere::runtime", "uncaught exception in task", {{"thread", current_thread_name()}, {"error", "unknown"}});
  }
}

// Dedicated threads run detached; this lets shutdown wait for them. It is
// shared with each thread so that the last notify never touches a freed
// Runtime.
struct BlockingTracker {
  std::mutex mutex;
  std::condition_variable idle;
  std::size_t live = 0;
};

}  // namespace

struct Runtime::Impl {
  using Strand = asio::strand<asio::io_context::executor_type>;

  struct Timer {
    Timer(Strand s, Task t, std::optional<std::chrono::milliseconds> p)
        : strand(s), timer(s), task(std::move(t)), period(p) {}
    Strand strand;
    asio::steady_timer timer;  // only touched on `strand`
    Task task;
    std::optional<std::chrono::milliseconds> period;  // empty: one-shot
    std::atomic<bool> cancelled{false};
  };

  asio::io_context context;
  std::optional<asio::executor_work_guard<asio::io_context::executor_type>> work;
  std::vector<std::thread> workers;
  unsigned size = 0;

  std::mutex mutex;  // guards stopped, timers, next_timer
  bool stopped = false;
  std::map<TimerId, std::shared_ptr<Timer>> timers;
  TimerId next_timer = 1;

  std::shared_ptr<BlockingTracker> blocking = std::make_shared<BlockingTracker>();

  void forget(TimerId id) {
    std::lock_guard lock(mutex);
    timers.erase(id);
  }

  void arm(TimerId id, const std::shared_ptr<Timer>& entry) {
    entry->timer.async_wait(asio::bind_executor(entry->strand, [this, id, entry](const asio::error_code& ec) {
      if (ec || entry->cancelled.load()) {
        forget(id);
        return;
      }
      run_guarded(entry->task);
      if (!entry->period || entry->cancelled.load()) {
        forget(id);
        return;
      }
      // Keep a steady rate, but after a long stall start afresh instead of
      // firing a burst of missed ticks.
      const auto now = asio::steady_timer::clock_type::now();
      auto next = entry->timer.expiry() + *entry->period;
      if (next <= now) next = now + *entry->period;
      entry->timer.expires_at(next);
      arm(id, entry);
    }));
  }

  TimerId schedule(std::chrono::milliseconds delay, Task task,
                   std::optional<std::chrono::milliseconds> period) {
    if (!task) return 0;
    auto entry = std::make_shared<Timer>(asio::make_strand(context), std::move(task), period);
    // Posted under the lock so that shutdown either sees this timer in the
    // map or refuses it; it can never slip in after the workers are gone.
    std::lock_guard lock(mutex);
    if (stopped) return 0;
    const TimerId id = next_timer++;
    timers.emplace(id, entry);
    asio::post(entry->strand, [this, id, entry, delay] {
      if (entry->cancelled.load()) {
        forget(id);
        return;
      }
      entry->timer.expires_after(std::max(delay, std::chrono::milliseconds::zero()));
      arm(id, entry);
    });
    return id;
  }

  static void cancel_entry(const std::shared_ptr<Timer>& entry) {
    entry->cancelled.store(true);
    asio::post(entry->strand, [entry] { entry->timer.cancel(); });
  }
};

Runtime::Runtime(unsigned threads) : impl_(std::make_unique<Impl>()) {
  if (threads == 0) threads = std::max(4u, std::thread::hardware_concurrency());
  impl_->size = threads;
  impl_->work.emplace(impl_->context.get_executor());
  impl_->workers.reserve(threads);
  for (unsigned i = 0; i < threads; ++i) {
    impl_->workers.emplace_back([ctx = &impl_->context, i] {
      set_thread_name("tallowmere-worker-" + std::to_string(i));
      ctx->run();
    });
  }
}

Runtime::~Runtime() { shutdown(); }

void Runtime::spawn(Task task) {
  if (!task) return;
  std::lock_guard lock(impl_->mutex);
  if (impl_->stopped) return;
  asio::post(impl_->context, [task = std::move(task)] { run_guarded(task); });
}

void Runtime::spawn_blocking(std::string_view name, Task task) {
  if (!task) return;
  auto tracker = impl_->blocking;
  {
    std::lock_guard lock(impl_->mutex);
    if (impl_->stopped) return;
    std::lock_guard count(tracker->mutex);
    ++tracker->live;
  }
  std::thread([tracker, name = std::string(name), task = std::move(task)] {
    set_thread_name(name);
    run_guarded(task);
    std::lock_guard lock(tracker->mutex);
    --tracker->live;
    tracker->idle.notify_all();
  }).detach();
}

Runtime::TimerId Runtime::after(std::chrono::milliseconds delay, Task task) {
  return impl_->schedule(delay, std::move(task), std::nullopt);
}

Runtime::TimerId Runtime::every(std::chrono::milliseconds period, Task task) {
  // A zero period would spin a worker; the shortest period is 1 ms.
  period = std::max(period, std::chrono::milliseconds{1});
  return impl_->schedule(period, std::move(task), period);
}

void Runtime::cancel(TimerId id) {
  std::shared_ptr<Impl::Timer> entry;
  {
    std::lock_guard lock(impl_->mutex);
    auto it = impl_->timers.find(id);
    if (it == impl_->timers.end()) return;
    entry = it->second;
  }
  Impl::cancel_entry(entry);
}

void Runtime::shutdown() {
  std::map<TimerId, std::shared_ptr<Impl::Timer>> timers;
  {
    std::lock_guard lock(impl_->mutex);
    if (impl_->stopped) return;
    impl_->stopped = true;
    timers = impl_->timers;
  }
  for (auto& [id, entry] : timers) Impl::cancel_entry(entry);
  timers.clear();

  // Tasks already queued still run; the workers leave once the queue is empty.
  impl_->work.reset();
  const auto self = std::this_thread::get_id();
  for (auto& worker : impl_->workers) {
    if (worker.get_id() == self) {
      // Shut down from one of our own tasks: that worker leaves on its own
      // when the task returns.
      worker.detach();
    } else if (worker.joinable()) {
      worker.join();
    }
  }
  impl_->workers.clear();

  std::unique_lock lock(impl_->blocking->mutex);
  impl_->blocking->idle.wait(lock, [&] { return impl_->blocking->live == 0; });
}

unsigned Runtime::pool_size() const { return impl_->size; }

namespace {

thread_local std::optional<std::string> t_thread_name;

constexpr std::string_view k_long_prefix = "tallowmere-";
constexpr std::string_view k_short_prefix = "tm-";
constexpr std::size_t k_kernel_name_max = 15;

}  // namespace

std::string kernel_thread_name(std::string_view name) {
  std::string out;
  if (name.starts_with(k_long_prefix)) {
    out = std::string(k_short_prefix) + std::string(name.substr(k_long_prefix.size()));
  } else {
    out = std::string(name);
  }
  if (out.size() > k_kernel_name_max) {
    std::size_t cut = k_kernel_name_max;
    // Never leave half a UTF-8 sequence behind.
    while (cut > 0 && (static_cast<unsigned char>(out[cut]) & 0xC0) == 0x80) --cut;
    out.resize(cut);
  }
  return out;
}

void set_thread_name(std::string_view name) {
  t_thread_name = std::string(name);
  const std::string kernel = kernel_thread_name(name);
  pthread_setname_np(pthread_self(), kernel.c_str());
}

std::string current_thread_name() {
  if (t_thread_name) return *t_thread_name;
  char buffer[64] = {};
  if (pthread_getname_np(pthread_self(), buffer, sizeof buffer) != 0) return {};
  return buffer;
}

}  // namespace tallowmere
