// The asynchronous runtime: a fixed pool of worker threads that runs
// commands and background work as fibers (util/fiber.h), timers, and
// dedicated threads for long-lived work that computes or blocks (streams,
// downloads, transcription) so that it can never starve the pool.
//
// A task that waits through util/fiber.h (every service call does) gives its
// thread back while it waits, so any number of tasks may wait on a silent
// service at once and the pool still runs the rest. A task that blocks its
// thread in any other way (a std::condition_variable, a blocking read)
// holds one of the pool's threads for that long.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

namespace tallowmere {

class Runtime {
 public:
  using Task = std::function<void()>;
  using TimerId = std::uint64_t;

  // threads == 0: max(4, hardware concurrency).
  explicit Runtime(unsigned threads = 0);
  ~Runtime();  // shutdown()
  Runtime(const Runtime&) = delete;
  Runtime& operator=(const Runtime&) = delete;

  // Runs a task on the pool as a fiber; it starts on whichever thread is
  // free and resumes after every wait on the thread it started on. After
  // shutdown the task is dropped.
  void spawn(Task task);
  // Runs a long-lived or blocking task on its own thread, named `name`
  // (cut to 15 bytes), outside the pool.
  void spawn_blocking(std::string_view name, Task task);
  // Runs a task on the pool after a delay, or every period (first run after
  // one period; a period under 1 ms counts as 1 ms). Runs of one periodic
  // task never overlap; after a stall the schedule restarts instead of
  // bursting. Returns 0 (and drops the task) after shutdown.
  // cancel() is safe from any thread, also from the task: no run starts
  // after it returns, except one that had already begun; unknown ids are
  // ignored.
  TimerId after(std::chrono::milliseconds delay, Task task);
  TimerId every(std::chrono::milliseconds period, Task task);
  void cancel(TimerId id);

  // What shutdown does with tasks that wait.
  enum class Waits : std::uint8_t {
    // They wait to their end.
    RunOut,
    // Their waits are cut short: a sleep (fiber::sleep_for) ends at once,
    // a network transfer in flight on a worker fails, and one started after
    // fails at once. What waits on another task ends with that task. For
    // the program's end, where nothing is left to wait for.
    Cancel,
  };

  // Stops accepting work, cancels timers, lets tasks already queued or
  // waiting run to their end (or cuts their waits short, see Waits) and
  // waits for them and for every spawn_blocking thread (their owners must
  // stop long-lived ones first; a thread of the runtime's end is stopped by
  // util::process_ending()). Called from a pool task it waits for nothing
  // (a later call from elsewhere joins the workers); the Runtime must not
  // be destroyed from its own task.
  void shutdown(Waits waits = Waits::RunOut);
  unsigned pool_size() const;

 private:
  struct Impl;
  std::shared_ptr<Impl> impl_;
};

// The process-wide runtime of commands and background tasks: created on
// first use (thread-safe) and shut down by end_async_runtime.
Runtime& async_runtime();

// The end of the process's background work, in order: the end is announced
// (util::begin_process_end), the runtime stops taking work, cancels its
// timers and what waits, and joins its workers and blocking threads; then
// the event loop stops and its thread is joined, and the threads handed to
// util::join_later are joined. Work submitted afterwards is dropped.
// Idempotent; from the main thread, once the program's loop has ended.
void end_async_runtime();

// Names the calling thread. Linux keeps 15 bytes, and every name of ours
// starts with "tallowmere-", so that prefix becomes "tm-" before the cut
// ("tallowmere-hotkey-hook" -> "tm-hotkey-hook"); the full name is kept
// for current_thread_name().
void set_thread_name(std::string_view name);
std::string current_thread_name();
// The name the kernel gets for `name` (prefix shortened, cut to 15 bytes
// without splitting a UTF-8 sequence).
std::string kernel_thread_name(std::string_view name);

}  // namespace tallowmere
