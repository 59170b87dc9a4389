#include "util/reactor.h"

#include <sys/epoll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <exception>

#include "util/log.h"

namespace tallowmere {

namespace {

thread_local Reactor* t_reactor = nullptr;

void run_guarded(const std::function<void()>& fn) {
  try {
    fn();
  } catch (const std::exception& e) {
    log::error("tallowmere::runtime", "uncaught exception in a worker's callback", {{"error", e.what()}});
  } catch (...) {
    log::error("tallowmere::runtime", "uncaught exception in a worker's callback", {{"error", "unknown"}});
  }
}

}  // namespace

Reactor::Reactor() {
  epoll_fd_ = ::epoll_create1(EPOLL_CLOEXEC);
  wake_fd_ = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  if (epoll_fd_ < 0 || wake_fd_ < 0) {
    // A worker that cannot sleep on these could never be woken for work.
    log::error("tallowmere::runtime", "worker reactor could not start", {{"errno", errno}});
    std::terminate();
  }
  epoll_event ev{};
  ev.events = EPOLLIN;
  ev.data.fd = wake_fd_;
  ::epoll_ctl(epoll_fd_, EPOLL_CTL_ADD, wake_fd_, &ev);
}

Reactor::~Reactor() {
  close();
  ::close(wake_fd_);
  ::close(epoll_fd_);
}

Reactor* Reactor::current() { return t_reactor; }

std::shared_ptr<void>& Reactor::attachment(const void* key) {
  for (auto& [k, value] : attachments_) {
    if (k == key) return value;
  }
  return attachments_.emplace_back(key, nullptr).second;
}

void Reactor::close() {
  // The hooks point into the attachments.
  wind_down_hooks_.clear();
  // One at a time, last made first: destroying one may still use the
  // reactor, and the vector must stay whole meanwhile.
  while (!attachments_.empty()) {
    std::shared_ptr<void> last = std::move(attachments_.back().second);
    attachments_.pop_back();
    last.reset();
  }
}

void Reactor::set_current(Reactor* reactor) { t_reactor = reactor; }

void Reactor::watch(int fd, int events, IoCallback callback) {
  epoll_event ev{};
  if (events & k_readable) ev.events |= EPOLLIN;
  if (events & k_writable) ev.events |= EPOLLOUT;
  ev.data.fd = fd;
  auto& slot = watchers_[fd];
  const int op = slot ? EPOLL_CTL_MOD : EPOLL_CTL_ADD;
  if (::epoll_ctl(epoll_fd_, op, fd, &ev) != 0 && op == EPOLL_CTL_MOD) {
    // The descriptor number was closed and reused behind our back.
    ::epoll_ctl(epoll_fd_, EPOLL_CTL_ADD, fd, &ev);
  }
  slot = std::make_shared<IoCallback>(std::move(callback));
}

void Reactor::unwatch(int fd) {
  auto it = watchers_.find(fd);
  if (it == watchers_.end()) return;
  ::epoll_ctl(epoll_fd_, EPOLL_CTL_DEL, fd, nullptr);
  watchers_.erase(it);
}

Reactor::TimerId Reactor::call_at(TimePoint when, Callback fn) {
  if (!fn) return 0;
  const TimerId id = next_timer_++;
  timers_.emplace(std::make_pair(when, id), std::move(fn));
  timer_due_.emplace(id, when);
  return id;
}

void Reactor::cancel(TimerId id) {
  auto it = timer_due_.find(id);
  if (it == timer_due_.end()) return;
  timers_.erase(std::make_pair(it->second, id));
  timer_due_.erase(it);
}

void Reactor::wait(bool block) {
  int timeout_ms = 0;
  if (block) {
    if (timers_.empty()) {
      timeout_ms = -1;
    } else {
      const auto now = std::chrono::steady_clock::now();
      const auto first = timers_.begin()->first.first;
      if (first > now) {
        // Rounded up, so a timer never fires early and never spins.
        const auto wait = std::chrono::ceil<std::chrono::milliseconds>(first - now).count();
        timeout_ms = static_cast<int>(std::min<long long>(wait, 60'000));
      }
    }
  }
  epoll_event events[32];
  const int n = ::epoll_wait(epoll_fd_, events, 32, timeout_ms);
  for (int i = 0; i < n; ++i) {
    const int fd = events[i].data.fd;
    if (fd == wake_fd_) {
      std::uint64_t count = 0;
      [[maybe_unused]] auto r = ::read(wake_fd_, &count, sizeof count);
      continue;
    }
    int ready = 0;
    if (events[i].events & EPOLLIN) ready |= k_readable;
    if (events[i].events & EPOLLOUT) ready |= k_writable;
    if (events[i].events & (EPOLLERR | EPOLLHUP)) ready |= k_error;
    ready_.push_back(Ready{fd, ready});
  }
}

void Reactor::dispatch() {
  std::vector<Ready> batch;
  batch.swap(ready_);
  for (const Ready& r : batch) {
    auto it = watchers_.find(r.fd);
    if (it == watchers_.end()) continue;  // unwatched by an earlier callback
    // Held here: the callback may unwatch its own descriptor.
    const std::shared_ptr<IoCallback> callback = it->second;
    run_guarded([&] { (*callback)(r.events); });
  }
  if (timers_.empty()) return;
  const auto now = std::chrono::steady_clock::now();
  // One at a time, as a callback may cancel others; a timer set by one of
  // them waits for the next round even when it is already due.
  const TimerId first_new = next_timer_;
  for (auto it = timers_.begin(); it != timers_.end() && it->first.first <= now;) {
    if (it->first.second >= first_new) {
      ++it;
      continue;
    }
    auto node = timers_.extract(it);
    timer_due_.erase(node.key().second);
    run_guarded(node.mapped());
    it = timers_.begin();
  }
}

void Reactor::on_wind_down(Callback hook) {
  if (hook) wind_down_hooks_.push_back(std::move(hook));
}

void Reactor::wind_down() {
  if (winding_down_) return;
  winding_down_ = true;
  // A hook may wake waiters whose tasks add hooks of their own later; those
  // see winding_down() instead.
  auto hooks = std::move(wind_down_hooks_);
  wind_down_hooks_.clear();
  for (auto& hook : hooks) run_guarded(hook);
}

void Reactor::wake() {
  const std::uint64_t one = 1;
  // A full counter still wakes the owner; nothing else can go wrong here.
  [[maybe_unused]] auto n = ::write(wake_fd_, &one, sizeof one);
}

}  // namespace tallowmere
