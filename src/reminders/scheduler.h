// How other areas put a one-off local reminder on the user's schedule (an
// approved reminder card does). The reminder store behind it belongs to
// this area; callers see only this one operation.
#pragma once

#include <expected>
#include <string>
#include <string_view>

namespace tallowmere::reminders {

class ReminderScheduler {
 public:
  virtual ~ReminderScheduler() = default;

  // `when_iso` is an RFC 3339 date-time; without an offset it is UTC. The
  // title is trimmed. Answers whether a reminder was created, or a sentence
  // for the user: "Reminder needs a title.", "Couldn't read the reminder
  // time.", "That time is already in the past.".
  virtual std::expected<bool, std::string> schedule(std::string_view title, std::string_view when_iso) = 0;
};

}  // namespace tallowmere::reminders
