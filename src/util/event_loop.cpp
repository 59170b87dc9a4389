#include "util/event_loop.h"

#include <sys/epoll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <exception>
#include <map>
#include <mutex>
#include <thread>
#include <unordered_map>
#include <utility>
#include <vector>

#include "util/background.h"
#include "util/log.h"
#include "util/runtime.h"

namespace tallowmere {

namespace {

void run_callback(const std::function<void()>& fn) {
  try {
    fn();
  } catch (const std::exception& e) {
    log::error("tallowmere::runtime", "uncaught exception in event loop callback", {{"error", e.what()}});
  } catch (...) {
    log::error("tallowmere::runtime", "uncaught exception in event loop callback", {{"error", "unknown"}});
  }
}

}  // namespace

struct EventLoop::Impl {
  int epoll_fd = -1;
  int wake_fd = -1;
  std::thread thread;
  std::thread::id thread_id;

  std::mutex mutex;  // guards what follows
  bool stopping = false;
  std::vector<Callback> posted;
  // Ordered by due time, then by id, so equal instants keep their order.
  std::map<std::pair<TimePoint, TimerId>, Callback> timers;
  std::unordered_map<TimerId, TimePoint> timer_due;
  TimerId next_timer = 1;
  // Whether the loop sleeps in epoll_wait and must be woken for new work.
  bool waiting = false;

  // Loop thread only.
  std::unordered_map<int, std::shared_ptr<IoCallback>> watchers;

  void wake_locked() {
    if (!waiting) return;
    waiting = false;
    const std::uint64_t one = 1;
    // A full counter still wakes the loop; nothing else can go wrong here.
    [[maybe_unused]] auto n = ::write(wake_fd, &one, sizeof one);
  }

  void run() {
    set_thread_name("tallowmere-event-loop");
    std::vector<epoll_event> events(64);
    std::vector<Callback> due;
    std::vector<Callback> batch;
    while (true) {
      int timeout_ms = -1;
      {
        std::lock_guard lock(mutex);
        if (stopping) return;
        if (!posted.empty()) {
          timeout_ms = 0;
        } else if (!timers.empty()) {
          const auto now = std::chrono::steady_clock::now();
          const auto first = timers.begin()->first.first;
          if (first <= now) {
            timeout_ms = 0;
          } else {
            // Rounded up, so a timer never fires early and never spins.
            const auto wait = std::chrono::ceil<std::chrono::milliseconds>(first - now).count();
            timeout_ms = static_cast<int>(std::min<long long>(wait, 60'000));
          }
        }
        waiting = timeout_ms != 0;
      }
      const int n = ::epoll_wait(epoll_fd, events.data(), static_cast<int>(events.size()), timeout_ms);
      {
        std::lock_guard lock(mutex);
        waiting = false;
      }
      for (int i = 0; i < n; ++i) {
        const int fd = events[i].data.fd;
        if (fd == wake_fd) {
          std::uint64_t count = 0;
          [[maybe_unused]] auto r = ::read(wake_fd, &count, sizeof count);
          continue;
        }
        auto it = watchers.find(fd);
        if (it == watchers.end()) continue;  // unwatched by an earlier callback of this batch
        int ready = 0;
        if (events[i].events & EPOLLIN) ready |= k_readable;
        if (events[i].events & EPOLLOUT) ready |= k_writable;
        if (events[i].events & (EPOLLERR | EPOLLHUP)) ready |= k_error;
        // Held here: the callback may unwatch its own descriptor.
        const std::shared_ptr<IoCallback> callback = it->second;
        run_callback([&] { (*callback)(ready); });
      }
      if (n == static_cast<int>(events.size())) events.resize(events.size() * 2);

      {
        std::lock_guard lock(mutex);
        const auto now = std::chrono::steady_clock::now();
        while (!timers.empty() && timers.begin()->first.first <= now) {
          auto node = timers.extract(timers.begin());
          timer_due.erase(node.key().second);
          due.push_back(std::move(node.mapped()));
        }
        batch.swap(posted);
      }
      for (auto& fn : due) run_callback(fn);
      due.clear();
      for (auto& fn : batch) run_callback(fn);
      batch.clear();
    }
  }
};

EventLoop& EventLoop::shared() {
  // Never destroyed: transfers and timers of objects that live until exit
  // may still be in flight when static destructors run.
  static EventLoop* loop = new EventLoop();
  return *loop;
}

EventLoop::EventLoop() : impl_(std::make_unique<Impl>()) {
  impl_->epoll_fd = ::epoll_create1(EPOLL_CLOEXEC);
  impl_->wake_fd = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  if (impl_->epoll_fd < 0 || impl_->wake_fd < 0) {
    // Without these no timer or transfer could ever complete.
    log::error("tallowmere::runtime", "event loop could not start", {{"errno", errno}});
    std::terminate();
  }
  epoll_event ev{};
  ev.events = EPOLLIN;
  ev.data.fd = impl_->wake_fd;
  ::epoll_ctl(impl_->epoll_fd, EPOLL_CTL_ADD, impl_->wake_fd, &ev);
  impl_->thread = std::thread([impl = impl_.get()] { impl->run(); });
  impl_->thread_id = impl_->thread.get_id();
}

EventLoop::~EventLoop() {
  stop();
  ::close(impl_->wake_fd);
  ::close(impl_->epoll_fd);
}

void EventLoop::stop() {
  // What the loop held goes outside the lock: a callback may own the last
  // reference to something whose destructor posts here.
  std::vector<Callback> dropped;
  std::map<std::pair<TimePoint, TimerId>, Callback> dropped_timers;
  {
    std::lock_guard lock(impl_->mutex);
    impl_->stopping = true;
    impl_->waiting = true;
    impl_->wake_locked();
  }
  if (impl_->thread.joinable()) {
    if (impl_->thread.get_id() == std::this_thread::get_id()) {
      // Stopped from one of its own callbacks: the loop leaves after it.
      util::join_later(std::move(impl_->thread));
    } else {
      impl_->thread.join();
    }
  }
  std::lock_guard lock(impl_->mutex);
  dropped.swap(impl_->posted);
  dropped_timers.swap(impl_->timers);
  impl_->timer_due.clear();
}

void EventLoop::post(Callback fn) {
  if (!fn) return;
  std::unique_lock lock(impl_->mutex);
  if (impl_->stopping) {
    lock.unlock();
    return;  // fn goes here, outside the lock
  }
  impl_->posted.push_back(std::move(fn));
  impl_->wake_locked();
}

EventLoop::TimerId EventLoop::call_at(TimePoint when, Callback fn) {
  if (!fn) return 0;
  std::unique_lock lock(impl_->mutex);
  const TimerId id = impl_->next_timer++;
  if (impl_->stopping) {
    lock.unlock();
    return id;  // never fires; fn goes here, outside the lock
  }
  const bool earliest = impl_->timers.empty() || when < impl_->timers.begin()->first.first;
  impl_->timers.emplace(std::make_pair(when, id), std::move(fn));
  impl_->timer_due.emplace(id, when);
  if (earliest) impl_->wake_locked();
  return id;
}

EventLoop::TimerId EventLoop::call_after(std::chrono::milliseconds delay, Callback fn) {
  return call_at(std::chrono::steady_clock::now() + std::max(delay, std::chrono::milliseconds::zero()), std::move(fn));
}

void EventLoop::cancel(TimerId id) {
  // The callback is destroyed outside the lock: it may hold the last
  // reference to something whose destructor posts to this loop.
  Callback dropped;
  {
    std::lock_guard lock(impl_->mutex);
    auto it = impl_->timer_due.find(id);
    if (it == impl_->timer_due.end()) return;
    auto node = impl_->timers.extract(std::make_pair(it->second, id));
    impl_->timer_due.erase(it);
    if (!node.empty()) dropped = std::move(node.mapped());
  }
}

void EventLoop::watch(int fd, int events, IoCallback callback) {
  epoll_event ev{};
  if (events & k_readable) ev.events |= EPOLLIN;
  if (events & k_writable) ev.events |= EPOLLOUT;
  ev.data.fd = fd;
  auto& slot = impl_->watchers[fd];
  const int op = slot ? EPOLL_CTL_MOD : EPOLL_CTL_ADD;
  if (::epoll_ctl(impl_->epoll_fd, op, fd, &ev) != 0 && op == EPOLL_CTL_MOD) {
    // The descriptor number was closed and reused behind our back.
    ::epoll_ctl(impl_->epoll_fd, EPOLL_CTL_ADD, fd, &ev);
  }
  slot = std::make_shared<IoCallback>(std::move(callback));
}

void EventLoop::unwatch(int fd) {
  auto it = impl_->watchers.find(fd);
  if (it == impl_->watchers.end()) return;
  ::epoll_ctl(impl_->epoll_fd, EPOLL_CTL_DEL, fd, nullptr);
  impl_->watchers.erase(it);
}

bool EventLoop::in_loop_thread() const { return std::this_thread::get_id() == impl_->thread_id; }

}  // namespace tallowmere
