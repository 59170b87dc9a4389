// Time comes through a Clock so that every timing rule can be tested with a
// virtual clock instead of sleeps.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <vector>

namespace tallowmere {

class Clock {
 public:
  using WallTime = std::chrono::system_clock::time_point;
  using Instant = std::chrono::steady_clock::time_point;
  virtual ~Clock() = default;

  virtual WallTime now() const = 0;       // wall clock
  virtual Instant instant() const = 0;    // monotonic
  // Waits for d (a virtual clock advances instead); a fiber of the runtime
  // gives its thread back meanwhile.
  virtual void sleep_for(std::chrono::milliseconds d) = 0;

  std::int64_t unix_seconds() const;
  std::int64_t unix_millis() const;
};

class SystemClock final : public Clock {
 public:
  WallTime now() const override;
  Instant instant() const override;
  void sleep_for(std::chrono::milliseconds d) override;
};

// The process-wide real clock.
std::shared_ptr<Clock> system_clock();

// A clock for tests. sleep_for advances the clock by the slept time and
// records it, so a retry schedule can be read back without waiting.
class VirtualClock final : public Clock {
 public:
  explicit VirtualClock(WallTime start = WallTime{std::chrono::seconds{1'700'000'000}});
  WallTime now() const override;
  Instant instant() const override;
  void sleep_for(std::chrono::milliseconds d) override;

  void advance(std::chrono::milliseconds d);
  void set(WallTime t);
  std::vector<std::chrono::milliseconds> sleeps() const;

 private:
  mutable std::mutex mutex_;
  WallTime wall_;
  Instant mono_;
  std::vector<std::chrono::milliseconds> sleeps_;
};

}  // namespace tallowmere
