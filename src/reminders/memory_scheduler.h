// A ReminderScheduler that checks and keeps reminders in memory only: what
// the program schedules with until the reminder store with its timers and
// notifications takes its place behind the same interface.
#pragma once

#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "reminders/scheduler.h"
#include "util/clock.h"

namespace tallowmere::reminders {

struct ScheduledReminder {
  std::string id;
  std::string title;
  std::int64_t fire_at_ms = 0;  // Unix milliseconds
  std::string channel;          // "push"
};

class MemoryReminderScheduler final : public ReminderScheduler {
 public:
  explicit MemoryReminderScheduler(std::shared_ptr<Clock> clock);

  std::expected<bool, std::string> schedule(std::string_view title, std::string_view when_iso) override;

  std::vector<ScheduledReminder> reminders() const;

 private:
  std::shared_ptr<Clock> clock_;
  mutable std::mutex mutex_;
  std::vector<ScheduledReminder> reminders_;
};

}  // namespace tallowmere::reminders
