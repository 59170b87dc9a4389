#include "util/runtime.h"

#include <pthread.h>

#include <algorithm>
#include <condition_variable>
#include <deque>
#include <exception>
#include <map>
#include <mutex>
#include <optional>
#include <thread>
#include <vector>

#include "util/event_loop.h"
#include "util/fiber_detail.h"
#include "util/log.h"

namespace tallowmere {

namespace {

namespace detail = fiber::detail;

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

// The pool: new fibers go to one queue that every worker takes from; a
// fiber that waited comes back on the queue of the worker it started on, so
// it never changes threads (thread_local values, and what the compiler
// cached of their addresses, stay right across a wait).
struct Runtime::Impl final : detail::Scheduler {
  struct Worker {
    std::deque<detail::Fiber*> resumed;
    std::condition_variable wake;
    bool idle = false;  // listed in idle_workers
    std::thread thread;
  };

  struct Timer {
    Task task;
    std::optional<std::chrono::milliseconds> period;  // empty: one-shot
    std::atomic<bool> cancelled{false};
    std::atomic<EventLoop::TimerId> armed{0};
  };

  EventLoop& loop = EventLoop::shared();
  unsigned size = 0;

  std::mutex mutex;  // guards everything below but the threads themselves
  std::deque<detail::Fiber*> fresh;
  std::vector<std::unique_ptr<Worker>> workers;
  std::vector<unsigned> idle_workers;
  std::size_t live = 0;   // fibers made and not yet ended
  bool stopped = false;   // no new work
  bool draining = false;  // workers leave once nothing is left
  std::map<TimerId, std::shared_ptr<Timer>> timers;
  TimerId next_timer = 1;

  std::shared_ptr<BlockingTracker> blocking = std::make_shared<BlockingTracker>();

  void wake_worker_locked(unsigned index) {
    Worker& w = *workers[index];
    if (w.idle) {
      w.idle = false;
      idle_workers.erase(std::find(idle_workers.begin(), idle_workers.end(), index));
    }
    w.wake.notify_one();
  }

  void resume(detail::Fiber* fiber) override {
    std::lock_guard lock(mutex);
    const auto index = static_cast<unsigned>(detail::home(fiber));
    workers[index]->resumed.push_back(fiber);
    if (workers[index]->idle) wake_worker_locked(index);
  }

  // Queues a new fiber; false after shutdown.
  bool launch(Task task) {
    detail::Fiber* fiber = detail::create([task = std::move(task)] { run_guarded(task); }, *this);
    std::lock_guard lock(mutex);
    if (stopped) {
      detail::destroy(fiber);
      return false;
    }
    ++live;
    fresh.push_back(fiber);
    if (!idle_workers.empty()) wake_worker_locked(idle_workers.back());
    return true;
  }

  void work(unsigned index) {
    set_thread_name("tallowmere-worker-" + std::to_string(index));
    Worker& w = *workers[index];
    std::unique_lock lock(mutex);
    while (true) {
      detail::Fiber* fiber = nullptr;
      if (!w.resumed.empty()) {
        fiber = w.resumed.front();
        w.resumed.pop_front();
      } else if (!fresh.empty()) {
        fiber = fresh.front();
        fresh.pop_front();
        detail::home(fiber) = static_cast<int>(index);
      } else if (draining && live == 0) {
        break;
      } else {
        if (!w.idle) {
          w.idle = true;
          idle_workers.push_back(index);
        }
        w.wake.wait(lock);
        continue;
      }
      if (w.idle) {
        // Woken by something else than a hand-over, and found work anyway.
        w.idle = false;
        idle_workers.erase(std::find(idle_workers.begin(), idle_workers.end(), index));
      }
      lock.unlock();
      const bool ended = detail::run(fiber);
      if (ended) detail::destroy(fiber);
      lock.lock();
      if (ended && --live == 0 && draining) {
        for (auto& other : workers) other->wake.notify_one();
      }
    }
  }

  void forget(TimerId id) {
    std::lock_guard lock(mutex);
    timers.erase(id);
  }

  // The timer fires on the event loop, which only hands the run to the pool.
  static void arm(const std::shared_ptr<Impl>& self, TimerId id, const std::shared_ptr<Timer>& entry,
                  EventLoop::TimePoint when) {
    std::weak_ptr<Impl> weak = self;
    entry->armed = self->loop.call_at(when, [weak, id, entry, when] {
      auto impl = weak.lock();
      if (!impl) return;
      if (entry->cancelled.load()) {
        impl->forget(id);
        return;
      }
      const bool queued = impl->launch([weak, id, entry, when] {
        auto impl = weak.lock();
        if (!impl) return;
        if (entry->cancelled.load()) {
          impl->forget(id);
          return;
        }
        run_guarded(entry->task);
        if (!entry->period || entry->cancelled.load()) {
          impl->forget(id);
          return;
        }
        // Keep a steady rate, but after a long stall start afresh instead
        // of firing a burst of missed ticks.
        const auto now = std::chrono::steady_clock::now();
        auto next = when + *entry->period;
        if (next <= now) next = now + *entry->period;
        arm(impl, id, entry, next);
      });
      if (!queued) impl->forget(id);
    });
  }

  static TimerId schedule(const std::shared_ptr<Impl>& self, std::chrono::milliseconds delay, Task task,
                          std::optional<std::chrono::milliseconds> period) {
    if (!task) return 0;
    auto entry = std::make_shared<Timer>();
    entry->task = std::move(task);
    entry->period = period;
    TimerId id;
    {
      std::lock_guard lock(self->mutex);
      if (self->stopped) return 0;
      id = self->next_timer++;
      self->timers.emplace(id, entry);
    }
    arm(self, id, entry, std::chrono::steady_clock::now() + std::max(delay, std::chrono::milliseconds::zero()));
    return id;
  }

  void cancel_entry(const std::shared_ptr<Timer>& entry) {
    entry->cancelled.store(true);
    loop.cancel(entry->armed.load());
  }
};

Runtime::Runtime(unsigned threads) : impl_(std::make_shared<Impl>()) {
  if (threads == 0) threads = std::max(4u, std::thread::hardware_concurrency());
  impl_->size = threads;
  impl_->workers.reserve(threads);
  for (unsigned i = 0; i < threads; ++i) impl_->workers.push_back(std::make_unique<Impl::Worker>());
  // Started once every worker's slot exists: a worker looks at the others.
  for (unsigned i = 0; i < threads; ++i) {
    impl_->workers[i]->thread = std::thread([impl = impl_, i] { impl->work(i); });
  }
}

Runtime::~Runtime() { shutdown(); }

void Runtime::spawn(Task task) {
  if (!task) return;
  impl_->launch(std::move(task));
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
  return Impl::schedule(impl_, delay, std::move(task), std::nullopt);
}

Runtime::TimerId Runtime::every(std::chrono::milliseconds period, Task task) {
  // A zero period would spin a worker; the shortest period is 1 ms.
  period = std::max(period, std::chrono::milliseconds{1});
  return Impl::schedule(impl_, period, std::move(task), period);
}

void Runtime::cancel(TimerId id) {
  std::shared_ptr<Impl::Timer> entry;
  {
    std::lock_guard lock(impl_->mutex);
    auto it = impl_->timers.find(id);
    if (it == impl_->timers.end()) return;
    entry = it->second;
  }
  impl_->cancel_entry(entry);
}

void Runtime::shutdown() {
  std::map<TimerId, std::shared_ptr<Impl::Timer>> timers;
  {
    std::lock_guard lock(impl_->mutex);
    if (impl_->stopped) return;
    impl_->stopped = true;
    timers.swap(impl_->timers);
  }
  for (auto& [id, entry] : timers) impl_->cancel_entry(entry);
  timers.clear();

  {
    std::lock_guard lock(impl_->mutex);
    impl_->draining = true;
    for (auto& worker : impl_->workers) worker->wake.notify_one();
  }
  const auto self = std::this_thread::get_id();
  const bool from_own_task =
      std::any_of(impl_->workers.begin(), impl_->workers.end(),
                  [&](const auto& worker) { return worker->thread.get_id() == self; });
  for (auto& worker : impl_->workers) {
    if (from_own_task) {
      // The calling task is one of the fibers the workers wait for: they
      // leave on their own once it and the rest have ended.
      worker->thread.detach();
    } else if (worker->thread.joinable()) {
      worker->thread.join();
    }
  }
  if (from_own_task) return;

  std::unique_lock lock(impl_->blocking->mutex);
  impl_->blocking->idle.wait(lock, [&] { return impl_->blocking->live == 0; });
}

unsigned Runtime::pool_size() const { return impl_->size; }

Runtime& async_runtime() {
  // Never destroyed: tasks may still run while the process exits, and
  // nothing waits for them.
  static Runtime* runtime = new Runtime();
  return *runtime;
}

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
