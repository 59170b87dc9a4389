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

}  // namespace tallowmere::util
