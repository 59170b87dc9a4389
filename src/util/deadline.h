// A time limit on a Clock for work that can only be stopped through a
// cancel flag (a streamed HTTP transfer): the flag rises once the clock has
// passed the limit. A watcher thread looks at the clock, so a VirtualClock
// that a test moves past the limit stops the work as the real one would.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <thread>

#include "util/clock.h"

namespace tallowmere {

class Deadline {
 public:
  Deadline(const Clock& clock, std::chrono::milliseconds limit)
      : clock_(clock), end_(clock.instant() + limit), thread_([this] { watch(); }) {}
  ~Deadline() {
    {
      std::lock_guard lock(mutex_);
      done_ = true;
    }
    wake_.notify_all();
    thread_.join();
  }
  Deadline(const Deadline&) = delete;
  Deadline& operator=(const Deadline&) = delete;

  const std::atomic<bool>* flag() const { return &expired_; }
  bool expired() const { return expired_.load(); }

 private:
  void watch() {
    std::unique_lock lock(mutex_);
    while (!done_) {
      if (clock_.instant() >= end_) {
        expired_ = true;
        return;
      }
      wake_.wait_for(lock, std::chrono::milliseconds(50));
    }
  }

  const Clock& clock_;
  const Clock::Instant end_;
  std::atomic<bool> expired_{false};
  std::mutex mutex_;
  std::condition_variable wake_;
  bool done_ = false;
  std::thread thread_;
};

}  // namespace tallowmere
