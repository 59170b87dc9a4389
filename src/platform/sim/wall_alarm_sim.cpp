/*
 * Keeps tasks ordered by due second and runs those the clock has reached, one at a time.
 */
#include "platform/sim/wall_alarm_sim.h"

namespace tallowmere::platform::sim {

void VirtualWallAlarms::at(std::uint64_t unix_seconds, Task task) {
  std::lock_guard lock(mutex_);
  alarms_.emplace(unix_seconds, std::move(task));
}

std::size_t VirtualWallAlarms::run_due() {
  std::size_t ran = 0;
  for (;;) {
    Task task;
    {
      std::lock_guard lock(mutex_);
      const auto now = clock_->unix_seconds();
      if (alarms_.empty() || now < 0 || alarms_.begin()->first > static_cast<std::uint64_t>(now)) return ran;
      task = std::move(alarms_.begin()->second);
      alarms_.erase(alarms_.begin());
    }
    // Runs with the mutex released, so a task may call at() or pending() itself; the next pass
    // reads clock and map afresh.
    task();
    ++ran;
  }
}

std::size_t VirtualWallAlarms::pending() const {
  std::lock_guard lock(mutex_);
  return alarms_.size();
}

}  // namespace tallowmere::platform::sim
