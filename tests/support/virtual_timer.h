// Delayed tasks on a virtual clock: code under test hands a task and a
// delay to `schedule`; advance() moves the clock and runs, in order of
// their due time, the tasks that fall due (and those they schedule).
#pragma once

#include <algorithm>
#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <vector>

#include "util/clock.h"

namespace tallowmere::test {

class VirtualTimer {
 public:
  VirtualTimer() : clock_(std::make_shared<VirtualClock>()) {}

  std::shared_ptr<VirtualClock> clock() const { return clock_; }
  // Callable from any thread.
  void schedule(std::chrono::milliseconds delay, std::function<void()> task) {
    std::lock_guard lock(mutex_);
    pending_.push_back({clock_->instant() + delay, sequence_++, std::move(task)});
  }
  std::function<void(std::chrono::milliseconds, std::function<void()>)> as_function() {
    return [this](std::chrono::milliseconds delay, std::function<void()> task) { schedule(delay, std::move(task)); };
  }

  void advance(std::chrono::milliseconds by) {
    const auto end = clock_->instant() + by;
    for (;;) {
      std::function<void()> task;
      {
        std::lock_guard lock(mutex_);
        auto next = std::min_element(pending_.begin(), pending_.end(), [](const Pending& a, const Pending& b) {
          return a.due != b.due ? a.due < b.due : a.sequence < b.sequence;
        });
        if (next == pending_.end() || next->due > end) break;
        if (next->due > clock_->instant()) {
          clock_->advance(std::chrono::duration_cast<std::chrono::milliseconds>(next->due - clock_->instant()));
        }
        task = std::move(next->task);
        pending_.erase(next);
      }
      task();
    }
    if (end > clock_->instant()) {
      clock_->advance(std::chrono::duration_cast<std::chrono::milliseconds>(end - clock_->instant()));
    }
  }
  std::size_t pending() const {
    std::lock_guard lock(mutex_);
    return pending_.size();
  }

 private:
  struct Pending {
    Clock::Instant due;
    std::uint64_t sequence;
    std::function<void()> task;
  };
  std::shared_ptr<VirtualClock> clock_;
  mutable std::mutex mutex_;
  std::vector<Pending> pending_;
  std::uint64_t sequence_ = 0;
};

}  // namespace tallowmere::test
