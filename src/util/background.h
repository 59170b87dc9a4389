// Work an owner runs beside its callers (a model download, a warm-up): asked
// to stop and joined when the owner goes, so that none of it outlives what it
// works on, nor runs on into the process's exit while libraries are being
// torn down under it.
#pragma once

#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <stop_token>
#include <thread>
#include <vector>

namespace tallowmere::util {

class BackgroundThreads {
 public:
  BackgroundThreads() = default;
  BackgroundThreads(const BackgroundThreads&) = delete;
  BackgroundThreads& operator=(const BackgroundThreads&) = delete;
  ~BackgroundThreads() { stop_and_join(); }

  // Runs `work` on a thread of its own; false when no thread could be
  // started, or once stop_and_join has been called.
  bool spawn(std::function<void(std::stop_token)> work);
  // Asks every thread to stop and waits for each to end. Must not be called
  // from one of these threads.
  void stop_and_join();
  // Threads started and not yet finished.
  std::size_t running();

 private:
  struct Entry {
    std::shared_ptr<std::atomic<bool>> done;
    std::jthread thread;
  };
  std::mutex mutex_;
  bool stopped_ = false;
  std::vector<Entry> entries_;
};

// Waits `duration`, or less when a stop is requested; false when stopped.
bool sleep_unless_stopped(const std::stop_token& stop, std::chrono::milliseconds duration);

// The program's end has begun (end_process_work in lib/program.h): what
// only passes time stops waiting, and network transfers give up, so that
// the work still in flight ends and every thread can be joined. Set once,
// never cleared.
bool process_ending();
void begin_process_end();
// Waits `duration` on the calling thread, or less once the program's end
// has begun; false then.
bool sleep_unless_ending(std::chrono::milliseconds duration);

// A thread that cannot be joined where its owner goes, because the owner
// goes on that very thread (its last reference was dropped there): it is
// joined by join_threads_left, at the program's end, or at the latest when
// the process's static objects go.
void join_later(std::thread thread);
void join_later(std::jthread thread);
void join_threads_left();

}  // namespace tallowmere::util
