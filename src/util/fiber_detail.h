// What a scheduler needs of fibers: creating one, running it on the
// calling thread until it parks or ends, and being told when a parked one
// may run again. Only util/runtime.cpp schedules fibers.
#pragma once

#include <functional>
#include <memory>

#include "util/fiber.h"

namespace tallowmere::fiber::detail {

struct Fiber;

class Scheduler {
 public:
  virtual ~Scheduler() = default;
  // A parked fiber may run again: queue it for its home thread. Called from
  // any thread, never with the scheduler's own lock held by the caller.
  virtual void resume(Fiber* fiber) = 0;
  // The scheduler is ending and cancels what waits: waits that only pass
  // time end at once (fiber::sleep_for).
  virtual bool winding_down() const { return false; }
};

// A fiber that will run `body` on a guard-paged stack of its own. When no
// stack can be had, the fiber runs `body` as a plain call on the thread
// that runs it (its waits then block that thread).
Fiber* create(std::function<void()> body, Scheduler& scheduler);
// Runs the fiber on the calling thread until it parks or ends. True when it
// has ended; destroy it then.
bool run(Fiber* fiber);
void destroy(Fiber* fiber);
// The scheduler's slot for the thread a fiber belongs to (-1 until set).
int& home(Fiber* fiber);
// The fiber's parker (see fiber.h), for ending its current wait from
// outside: an unpark the waiter did not ask for, which every waiter allows.
// Safe from any thread while the fiber exists; the parker outlives it.
std::shared_ptr<Parker> parker(Fiber* fiber);

}  // namespace tallowmere::fiber::detail
