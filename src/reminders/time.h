// Calendar arithmetic and the date-time reader of reminder times.
#pragma once

#include <cstdint>
#include <optional>
#include <string_view>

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

// Reads "YYYY-MM-DDTHH:MM[:SS[.fraction]][Z|±HH:MM|±HHMM]" (a "t" or a blank
// may stand for the "T"); no offset means UTC. Answers Unix milliseconds, or
// nothing for any other form or an impossible date or time.
std::optional<std::int64_t> parse_rfc3339_millis(std::string_view text);

}  // namespace tallowmere::reminders
