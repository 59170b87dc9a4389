// Reminder times: whole Unix seconds (UTC), the lenient date-time reader of
// the texts the UI and approved cards send, the "YYYY-MM-DDTHH:MM:SSZ" form
// shown back, the three five-field recurrence shapes of local recurring
// reminders and their next fire. No zone database is consulted: clock times
// are UTC unless the text carries an explicit offset.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "util/clock.h"

namespace tallowmere::reminders {

// Days from 1970-01-01 to the given date of the proleptic Gregorian
// calendar (negative before 1970). Days past the end of a month count on
// into the next month.
std::int64_t days_from_civil(std::int64_t year, unsigned month, unsigned day);

struct CivilDate {
  std::int64_t year;
  unsigned month;
  unsigned day;
};
// The inverse of days_from_civil.
CivilDate civil_from_days(std::int64_t days);

// The clock's wall time in whole Unix seconds; 0 before 1970.
std::int64_t unix_now_secs(const Clock& clock);

// "<date>T<clock>[offset]" or "<date> <clock>[offset]": the date as
// year-month-day (any number of digits each, a leading "+" allowed, the day
// 1 to 31 rolling over past the month's end), the clock as HH:MM[:SS[.anything]]
// (second 0 to 60), the offset "Z"/"z", ±HH, ±HHMM or ±HH:MM (hours at most
// 14) or none for UTC. Nothing when refused, also for an instant before 1970
// or one too far out to count in 64 bits.
std::optional<std::uint64_t> parse_rfc3339_epoch(std::string_view text);

// Splits the offset off the clock part of a date-time: the clock text and the
// offset in seconds east of UTC, or nothing for a malformed offset.
std::optional<std::pair<std::string_view, std::int64_t>> split_utc_offset(std::string_view time_part);

// "2024-03-01T09:05:00Z"; the year has at least four digits.
std::string format_epoch_utc(std::uint64_t epoch);

// When a local recurring reminder fires: a UTC clock time on some weekdays
// (0 = Sunday .. 6 = Saturday; empty means every day).
struct RecurringCron {
  std::uint32_t minute = 0;
  std::uint32_t hour = 0;
  std::vector<std::uint32_t> weekdays;
  bool operator==(const RecurringCron&) const = default;
};

struct RecurrencePattern {
  RecurringCron cron;
  std::string label;  // "Daily", "Weekdays" or "Weekly"
};

// "M H * * *" (Daily), "M H * * 1-5" (Weekdays) or "M H * * D" with D below
// 7 (Weekly); fields apart by runs of white space. Anything else is nothing.
std::optional<RecurrencePattern> parse_recurrence_pattern(std::string_view text);

// The first fire strictly after `now`, looking 367 days ahead; nothing when
// no day of that window matches (weekday numbers above 6 never do).
std::optional<std::uint64_t> next_recurring_fire(const RecurringCron& cron, std::uint64_t now);

// The zone of scheduled jobs this program creates: TZ, else the system's own
// zone, else "UTC".
std::string local_timezone_name();

}  // namespace tallowmere::reminders
