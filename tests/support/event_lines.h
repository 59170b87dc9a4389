// Lines a test collects from other threads (events, broadcasts, hook
// callbacks), with waits on them that end at a deadline instead of a sleep.
#pragma once

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <mutex>
#include <string>
#include <vector>

namespace tallowmere::test {

class EventLines {
 public:
  void add(std::string line) {
    {
      std::lock_guard lock(mutex_);
      lines_.push_back(std::move(line));
    }
    changed_.notify_all();
  }
  // True once at least `n` lines start with `prefix`; false at the deadline.
  bool wait_for(const std::string& prefix, std::size_t n = 1,
                std::chrono::milliseconds deadline = std::chrono::seconds(20)) {
    std::unique_lock lock(mutex_);
    return changed_.wait_for(lock, deadline, [&] { return count_locked(prefix) >= n; });
  }
  std::size_t count(const std::string& prefix) {
    std::lock_guard lock(mutex_);
    return count_locked(prefix);
  }
  std::vector<std::string> all() {
    std::lock_guard lock(mutex_);
    return lines_;
  }

 private:
  std::size_t count_locked(const std::string& prefix) const {
    return static_cast<std::size_t>(
        std::count_if(lines_.begin(), lines_.end(), [&](const auto& l) { return l.starts_with(prefix); }));
  }
  std::mutex mutex_;
  std::condition_variable changed_;
  std::vector<std::string> lines_;
};

}  // namespace tallowmere::test
