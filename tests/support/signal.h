// A one-way signal between a test and the threads it starts. The wait is
// bounded only so that a broken component fails the test instead of hanging
// it; no assertion depends on how long it takes.
#pragma once

#include <chrono>
#include <condition_variable>
#include <mutex>

namespace tallowmere::test {

class Signal {
 public:
  // Notifies while holding the lock: a waiter that sees the signal may
  // destroy it at once, so the setter must be done with it by then.
  void set() {
    std::lock_guard lock(mutex_);
    set_ = true;
    changed_.notify_all();
  }
  // True once set; false when the bound ran out first.
  bool wait() {
    std::unique_lock lock(mutex_);
    return changed_.wait_for(lock, std::chrono::seconds(30), [&] { return set_; });
  }
  bool is_set() {
    std::lock_guard lock(mutex_);
    return set_;
  }

 private:
  std::mutex mutex_;
  std::condition_variable changed_;
  bool set_ = false;
};

}  // namespace tallowmere::test
