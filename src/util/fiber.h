// Waiting without holding a thread.
//
// Tasks of the Runtime (util/runtime.h) run as fibers: each has a stack of
// its own and runs on a pool thread until it waits. A wait that goes through
// this header (a network transfer, a retry back-off, a token refresh, a
// sign-in waiting for the browser, Clock::sleep_for) parks the fiber and
// gives its thread back to the pool; whoever ends the wait wakes it (its
// worker's reactor for a network transfer, the event loop for a timer). Code outside a fiber (the GTK main thread, dedicated threads) is
// parked the ordinary way: its thread blocks.
//
// A fiber always resumes on the thread it started on, so thread_local
// values stay what they were across a wait. What a fiber must not do is hold
// a std::mutex (or anything else that belongs to a thread) across a wait:
// another fiber of the same thread could then block on it for good. Waits
// that would block the thread on something another fiber does (a
// std::condition_variable, a future) hold the thread, as before; use a
// Parker instead.
#pragma once

#include <chrono>
#include <memory>

namespace tallowmere::fiber {

// Whether the caller runs in a fiber of a Runtime.
bool in_fiber();

// A permit that one execution context (a fiber, or a thread outside any
// fiber) waits for and any thread gives, as in LockSupport: unpark() before
// park() makes the next park() return at once; several unparks leave one
// permit. Waits may also end without a permit being given, so callers
// re-check what they wait for in a loop:
//
//   std::unique_lock lock(mutex);
//   while (!ready) { lock.unlock(); parker->park(); lock.lock(); }
//
// with the other side setting `ready` under the mutex and then calling
// unpark().
class Parker {
 public:
  using TimePoint = std::chrono::steady_clock::time_point;

  // The parker of the calling fiber, or of the calling thread.
  static std::shared_ptr<Parker> current();

  virtual ~Parker() = default;
  // Only from the context that owns this parker.
  virtual void park() = 0;
  // False when the deadline passed first.
  virtual bool park_until(TimePoint deadline) = 0;
  // Any thread.
  virtual void unpark() = 0;
};

// Waits for `duration` of real time; in a fiber, without holding its thread.
void sleep_for(std::chrono::milliseconds duration);

}  // namespace tallowmere::fiber
