// Alarms on a virtual clock: nothing runs until the test advances the clock
// and calls run_due(), which runs every alarm whose time has come, on the
// calling thread, earliest first.
#pragma once

#include <cstddef>
#include <map>
#include <memory>
#include <mutex>

#include "platform/wall_alarm.h"
#include "util/clock.h"

namespace tallowmere::platform::sim {

class VirtualWallAlarms final : public WallAlarms {
 public:
  explicit VirtualWallAlarms(std::shared_ptr<Clock> clock) : clock_(std::move(clock)) {}

  void at(std::uint64_t unix_seconds, Task task) override;

  // Runs the due alarms, also those that running ones set for a time
  // already past; answers how many ran.
  std::size_t run_due();
  std::size_t pending() const;

 private:
  std::shared_ptr<Clock> clock_;
  mutable std::mutex mutex_;
  std::multimap<std::uint64_t, Task> alarms_;
};

}  // namespace tallowmere::platform::sim
