// The process's one event loop: a single thread that waits on timers and
// descriptors for everything else (the network transfers of tasks run on
// their own worker instead, see util/reactor.h). Timed waits are handed to
// it, so waiting costs no thread of the runtime's pool: whoever waits is
// parked (see util/fiber.h) and woken by a callback of this loop.
//
// Callbacks run on the loop's thread and must be short and never block:
// they only move data and wake the waiting party.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>

namespace tallowmere {

class EventLoop {
 public:
  using Callback = std::function<void()>;
  using TimerId = std::uint64_t;
  using TimePoint = std::chrono::steady_clock::time_point;

  // Readiness bits of a watched file descriptor.
  static constexpr int k_readable = 1;
  static constexpr int k_writable = 2;
  static constexpr int k_error = 4;
  using IoCallback = std::function<void(int ready)>;

  // The process-wide loop, started on first use ("tallowmere-event-loop")
  // and stopped by end_async_runtime (util/runtime.h) once nothing of the
  // runtime can use it; never destroyed, so that a late caller finds it.
  static EventLoop& shared();

  EventLoop();
  ~EventLoop();  // stop()
  EventLoop(const EventLoop&) = delete;
  EventLoop& operator=(const EventLoop&) = delete;

  // Stops the loop and joins its thread; callbacks not yet run are dropped,
  // and those posted or timed later never run. Idempotent.
  void stop();
  // Runs fn on the loop's thread, after the callbacks already posted. Any
  // thread, also the loop's own.
  void post(Callback fn);

  // Runs fn on the loop's thread at `when` (at once if it has passed).
  // Timers due at the same instant fire in the order they were set. Any
  // thread.
  TimerId call_at(TimePoint when, Callback fn);
  TimerId call_after(std::chrono::milliseconds delay, Callback fn);
  // A timer not yet fired never fires after this returns, unless its
  // callback had already begun. Unknown ids are ignored. Any thread.
  void cancel(TimerId id);

  // Level-triggered readiness of a file descriptor that someone else owns:
  // `ready` gets the k_* bits. Watching again replaces the interest and the
  // callback. Loop thread only; unwatch before the descriptor is closed.
  void watch(int fd, int events, IoCallback callback);
  void unwatch(int fd);

  bool in_loop_thread() const;

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace tallowmere
