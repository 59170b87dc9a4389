/*
 * Checks a reminder's title and time, then appends it to a list in memory; no timer is set and
 * nothing is written to disk. The mutex guards the list alone, so the checks run before it is
 * taken.
 */
#include "reminders/memory_scheduler.h"

#include "reminders/time.h"
#include "util/text.h"
#include "util/uuid.h"

namespace tallowmere::reminders {

MemoryReminderScheduler::MemoryReminderScheduler(std::shared_ptr<Clock> clock)
    : clock_(clock ? std::move(clock) : system_clock()) {}

std::expected<bool, std::string> MemoryReminderScheduler::schedule(std::string_view title, std::string_view when_iso) {
  const std::string_view trimmed = trim_white_space(title);
  if (trimmed.empty()) return std::unexpected(std::string("Reminder needs a title."));
  auto fire_at = parse_rfc3339_millis(trim_white_space(when_iso));
  if (!fire_at) return std::unexpected(std::string("Couldn't read the reminder time."));
  // A time equal to now is refused: at 1000 ms, 1000 fails and 1001 passes.
  if (*fire_at <= clock_->unix_millis()) return std::unexpected(std::string("That time is already in the past."));
  std::lock_guard lock(mutex_);
  reminders_.push_back({uuid_v4(), std::string(trimmed), *fire_at, "push"});
  return true;
}

// Hands out a copy made under the lock, so callers can read it while schedule() appends.
std::vector<ScheduledReminder> MemoryReminderScheduler::reminders() const {
  std::lock_guard lock(mutex_);
  return reminders_;
}

}  // namespace tallowmere::reminders
