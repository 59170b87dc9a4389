// The asynchronous runtime: a fixed pool of worker threads for commands and
// short background work, timers, and dedicated threads for long-lived work
// (streams, downloads) so that it can never starve the pool.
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

  // Runs a task on the pool. After shutdown the task is dropped.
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

  // Stops accepting work, cancels timers, lets tasks already queued run and
  // waits for them and for every spawn_blocking thread (their owners must stop
  // long-lived ones first). Idempotent. Called from a pool task it does not
  // wait for that task; the Runtime must not be destroyed from its own task.
  void shutdown();
  unsigned pool_size() const;

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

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
