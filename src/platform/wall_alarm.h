// Alarms on the wall clock: a task runs once the clock reads its time. A
// reminder set for nine o'clock must go off at nine even when the machine
// slept in between or the clock was set, which a sleep of a fixed length
// cannot promise.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>

namespace tallowmere::platform {

class WallAlarms {
 public:
  using Task = std::function<void()>;
  virtual ~WallAlarms() = default;

  // Runs `task` once the wall clock reads `unix_seconds` or later (at once
  // for a time already past). Tasks run one at a time on the alarm's own
  // thread, in order of their times: they must hand real work elsewhere.
  virtual void at(std::uint64_t unix_seconds, Task task) = 0;
};

// The machine's alarms: one thread waiting on a real-time timer that the
// kernel wakes on expiry, after a resume and when the clock is set.
std::shared_ptr<WallAlarms> system_wall_alarms();
// Ends that thread at the program's end; alarms set afterwards never run.
void stop_system_wall_alarms();

}  // namespace tallowmere::platform
