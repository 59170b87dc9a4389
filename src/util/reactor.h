// The readiness loop of one worker thread of the runtime (util/runtime.h).
//
// A worker with nothing to run sleeps here, in epoll, instead of on a
// condition variable: so a transfer that a task starts on its own worker
// (backend/http.cpp) is driven by that worker, and a reply wakes exactly the
// thread that will run the task on, as a blocking call would. No other
// thread is involved, which on a loaded machine is where the time of a
// hand-over went (each woken thread waits for the scheduler to give it a
// core).
//
// Everything but wake() belongs to the owning thread. Callbacks run on it,
// outside any fiber, between the tasks it runs; they must be short and never
// block.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <unordered_map>
#include <utility>
#include <vector>

namespace tallowmere {

class Reactor {
 public:
  using Callback = std::function<void()>;
  using IoCallback = std::function<void(int ready)>;
  using TimerId = std::uint64_t;
  using TimePoint = std::chrono::steady_clock::time_point;

  static constexpr int k_readable = 1;
  static constexpr int k_writable = 2;
  static constexpr int k_error = 4;

  Reactor();
  ~Reactor();
  Reactor(const Reactor&) = delete;
  Reactor& operator=(const Reactor&) = delete;

  // The reactor of the calling thread: a runtime worker's, or null.
  static Reactor* current();
  // Makes this the calling thread's reactor (null: none).
  static void set_current(Reactor* reactor);

  // Level-triggered readiness of a descriptor someone else owns; watching
  // again replaces the interest and the callback. Unwatch before closing.
  void watch(int fd, int events, IoCallback callback);
  void unwatch(int fd);
  // Runs fn on this thread at `when`, from a later wait().
  TimerId call_at(TimePoint when, Callback fn);
  // A timer not yet fired never fires after this. Unknown ids are ignored.
  void cancel(TimerId id);

  // Whether anything is watched or timed, i.e. whether a wait could
  // deliver more than a wake().
  bool busy() const { return !watchers_.empty() || !timers_.empty(); }

  // Waits (block) or looks (not block) for readiness, a due timer or a
  // wake(), and keeps what it found for dispatch().
  void wait(bool block);
  // Runs the callbacks of what the last wait() found.
  void dispatch();

  // Ends a blocking wait() of the owner, or makes its next one return at
  // once. Any thread.
  void wake();

  // A value of a user of this reactor (a multi handle of the HTTP client)
  // that lives as long as the worker, one per key: made on first use by the
  // user, destroyed by close() on the owner's thread while the reactor can
  // still take its unwatch and cancel calls.
  std::shared_ptr<void>& attachment(const void* key);
  // Destroys the attachments; the owner calls it before its thread ends.
  void close();

  // What a user ends when the runtime that owns the worker winds down
  // (Runtime::Waits::Cancel): the HTTP client fails its transfers in
  // flight. Owner's thread only, like the rest.
  void on_wind_down(Callback hook);
  // Runs the hooks once and marks the reactor as winding down: from then
  // on its users start nothing new that could wait.
  void wind_down();
  bool winding_down() const { return winding_down_; }

 private:
  struct Ready {
    int fd;
    int events;
  };
  int epoll_fd_ = -1;
  int wake_fd_ = -1;
  std::vector<Ready> ready_;
  std::unordered_map<int, std::shared_ptr<IoCallback>> watchers_;
  // Ordered by due time, then by id, so equal instants keep their order.
  std::map<std::pair<TimePoint, TimerId>, Callback> timers_;
  std::unordered_map<TimerId, TimePoint> timer_due_;
  TimerId next_timer_ = 1;
  std::vector<std::pair<const void*, std::shared_ptr<void>>> attachments_;
  std::vector<Callback> wind_down_hooks_;
  bool winding_down_ = false;
};

}  // namespace tallowmere
