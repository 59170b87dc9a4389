#include "util/runtime.h"

#include <pthread.h>

#include <algorithm>
#include <deque>
#include <exception>
#include <map>
#include <mutex>
#include <optional>
#include <unordered_set>
#include <thread>
#include <vector>

#include "util/background.h"
#include "util/event_loop.h"
#include "util/fiber_detail.h"
#include "util/log.h"
#include "util/reactor.h"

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

}  // namespace

// The pool: new fibers go to one queue that every worker takes from; a
// fiber that waited comes back on the queue of the worker it started on, so
// it never changes threads (thread_local values, and what the compiler
// cached of their addresses, stay right across a wait).
struct Runtime::Impl final : detail::Scheduler {
  struct Worker {
    std::deque<detail::Fiber*> resumed;
    // Where the worker sleeps when it has nothing to run, and where the
    // transfers of its tasks are driven (util/reactor.h).
    Reactor reactor;
    bool idle = false;  // listed in idle_workers, asleep or about to be
    bool wound_down = false;  // its reactor has cut the waits of its tasks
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
  // The same fibers, for cutting their waits short at a cancelling shutdown.
  std::unordered_set<detail::Fiber*> fibers;
  bool stopped = false;   // no new work
  bool draining = false;  // workers leave once nothing is left
  std::atomic<bool> cancelling{false};  // shutdown(Waits::Cancel) has begun
  std::map<TimerId, std::shared_ptr<Timer>> timers;
  TimerId next_timer = 1;

  // The spawn_blocking threads, joined by shutdown (finished ones as new
  // ones start).
  util::BackgroundThreads blocking;

  // A worker that is not idle looks at the queues before it sleeps again,
  // so only an idle one needs waking.
  void wake_worker_locked(unsigned index) {
    Worker& w = *workers[index];
    if (!w.idle) return;
    w.idle = false;
    idle_workers.erase(std::find(idle_workers.begin(), idle_workers.end(), index));
    w.reactor.wake();
  }

  void wake_all_locked() {
    for (unsigned i = 0; i < workers.size(); ++i) wake_worker_locked(i);
  }

  void settle_idle_locked(unsigned index) {
    Worker& w = *workers[index];
    if (!w.idle) return;
    w.idle = false;
    idle_workers.erase(std::find(idle_workers.begin(), idle_workers.end(), index));
  }

  bool winding_down() const override { return cancelling.load(); }

  void resume(detail::Fiber* fiber) override {
    std::lock_guard lock(mutex);
    const auto index = static_cast<unsigned>(detail::home(fiber));
    workers[index]->resumed.push_back(fiber);
    wake_worker_locked(index);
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
    fibers.insert(fiber);
    fresh.push_back(fiber);
    if (!idle_workers.empty()) wake_worker_locked(idle_workers.back());
    return true;
  }

  void work(unsigned index) {
    set_thread_name("tallowmere-worker-" + std::to_string(index));
    Worker& w = *workers[index];
    Reactor::set_current(&w.reactor);
    std::unique_lock lock(mutex);
    while (true) {
      if (cancelling.load() && !w.wound_down) {
        // Transfers this worker drives fail now; their tasks go on to
        // their end without waiting any longer.
        w.wound_down = true;
        lock.unlock();
        w.reactor.wind_down();
        lock.lock();
        continue;
      }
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
        lock.unlock();
        // A wake() between the unlock and the wait is kept by the reactor
        // and ends the wait at once.
        w.reactor.wait(/*block=*/true);
        lock.lock();
        settle_idle_locked(index);
        lock.unlock();
        w.reactor.dispatch();
        lock.lock();
        continue;
      }
      settle_idle_locked(index);
      lock.unlock();
      const bool ended = detail::run(fiber);
      lock.lock();
      if (ended) {
        // Under the lock: a cancelling shutdown reads the fibers' parkers.
        fibers.erase(fiber);
        detail::destroy(fiber);
      }
      // Transfers of this worker's tasks move on between tasks too, not
      // only when the worker runs out of work (then it waits on them anyway).
      if (w.reactor.busy() && (!w.resumed.empty() || !fresh.empty())) {
        lock.unlock();
        w.reactor.wait(/*block=*/false);
        w.reactor.dispatch();
        lock.lock();
      }
      if (ended && --live == 0 && draining) wake_all_locked();
    }
    lock.unlock();
    // What the worker's tasks left on its reactor (an HTTP client's multi
    // handle) ends here, on this thread, while the reactor is still there.
    w.reactor.close();
    Reactor::set_current(nullptr);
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

Runtime::~Runtime() {
  const auto self = std::this_thread::get_id();
  for (auto& worker : impl_->workers) {
    // Against the rule, from one of its own tasks: the workers end once the
    // rest has, and are joined at the program's end.
    if (worker->thread.get_id() == self) {
      shutdown();
      for (auto& w : impl_->workers) util::join_later(std::move(w->thread));
      return;
    }
  }
  shutdown();
}

void Runtime::spawn(Task task) {
  if (!task) return;
  impl_->launch(std::move(task));
}

void Runtime::spawn_blocking(std::string_view name, Task task) {
  if (!task) return;
  {
    std::lock_guard lock(impl_->mutex);
    if (impl_->stopped) return;
  }
  impl_->blocking.spawn([name = std::string(name), task = std::move(task)](const std::stop_token&) {
    set_thread_name(name);
    run_guarded(task);
  });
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

void Runtime::shutdown(Waits waits) {
  std::map<TimerId, std::shared_ptr<Impl::Timer>> timers;
  bool first = false;
  {
    std::lock_guard lock(impl_->mutex);
    first = !impl_->stopped;
    impl_->stopped = true;
    timers.swap(impl_->timers);
  }
  for (auto& [id, entry] : timers) impl_->cancel_entry(entry);
  timers.clear();

  if (waits == Waits::Cancel && !impl_->cancelling.exchange(true)) {
    // Every fiber's wait ends once, as an unpark nobody asked for would: a
    // sleep then sees the runtime winding down, and the rest look again at
    // what they wait for (a transfer ends as its worker winds down).
    std::vector<std::shared_ptr<fiber::Parker>> parkers;
    {
      std::lock_guard lock(impl_->mutex);
      parkers.reserve(impl_->fibers.size());
      for (detail::Fiber* f : impl_->fibers) parkers.push_back(detail::parker(f));
      impl_->wake_all_locked();
    }
    for (auto& parker : parkers) parker->unpark();
  }

  if (first) {
    std::lock_guard lock(impl_->mutex);
    impl_->draining = true;
    impl_->wake_all_locked();
  }
  const auto self = std::this_thread::get_id();
  const bool from_own_task =
      std::any_of(impl_->workers.begin(), impl_->workers.end(),
                  [&](const auto& worker) { return worker->thread.get_id() == self; });
  // The calling task is one of the fibers the workers wait for: they leave
  // on their own once it and the rest have ended, and a later call from
  // elsewhere (or the destructor) joins them.
  if (from_own_task) return;
  for (auto& worker : impl_->workers) {
    if (worker->thread.joinable()) worker->thread.join();
  }
  impl_->blocking.stop_and_join();
}

unsigned Runtime::pool_size() const { return impl_->size; }

Runtime& async_runtime() {
  // Never destroyed: it is ended by end_async_runtime, and what runs during
  // the static objects' end may still hand it work (which it drops).
  static Runtime* runtime = new Runtime();
  return *runtime;
}

void end_async_runtime() {
  static std::atomic<bool> ended{false};
  if (ended.exchange(true)) return;
  util::begin_process_end();
  async_runtime().shutdown(Runtime::Waits::Cancel);
  // Nothing of the runtime can set a timer any more.
  EventLoop::shared().stop();
  util::join_threads_left();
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
