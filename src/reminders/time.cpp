#include "reminders/time.h"

#include <chrono>

namespace tallowmere::reminders {
namespace {

constexpr std::int64_t floor_div(std::int64_t a, std::int64_t b) { return a / b - ((a % b != 0) && ((a < 0) != (b < 0))); }

// Exactly `width` decimal digits.
std::optional<int> fixed_digits(std::string_view text, std::size_t width) {
  if (text.size() != width) return std::nullopt;
  int value = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return std::nullopt;
    value = value * 10 + (c - '0');
  }
  return value;
}

unsigned days_in_month(std::int64_t year, unsigned month) {
  static constexpr unsigned k_days[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  const bool leap = (year % 4 == 0 && year % 100 != 0) || year % 400 == 0;
  return month == 2 && leap ? 29 : k_days[month - 1];
}

}  // namespace

std::int64_t days_from_civil(std::int64_t year, unsigned month, unsigned day) {
  // Years counted from March, so that the leap day ends the year.
  const std::int64_t y = month <= 2 ? year - 1 : year;
  const std::int64_t era = floor_div(y, 400);
  const std::int64_t yoe = y - era * 400;
  const std::int64_t mp = month > 2 ? month - 3 : month + 9;
  const std::int64_t doy = (153 * mp + 2) / 5 + static_cast<std::int64_t>(day) - 1;
  const std::int64_t doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
  return era * 146097 + doe - 719468;
}

CivilDate civil_from_days(std::int64_t days) {
  const std::int64_t z = days + 719468;
  const std::int64_t era = floor_div(z, 146097);
  const std::int64_t doe = z - era * 146097;
  const std::int64_t yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
  const std::int64_t doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
  const std::int64_t mp = (5 * doy + 2) / 153;
  const auto day = static_cast<unsigned>(doy - (153 * mp + 2) / 5 + 1);
  const auto month = static_cast<unsigned>(mp < 10 ? mp + 3 : mp - 9);
  const std::int64_t year = yoe + era * 400 + (month <= 2 ? 1 : 0);
  return {year, month, day};
}

std::int64_t unix_now_secs(const Clock& clock) {
  const auto secs = std::chrono::duration_cast<std::chrono::seconds>(clock.now().time_since_epoch()).count();
  return secs < 0 ? 0 : secs;
}

std::optional<std::int64_t> parse_rfc3339_millis(std::string_view text) {
  // Date: YYYY-MM-DD.
  if (text.size() < 16) return std::nullopt;
  auto year = fixed_digits(text.substr(0, 4), 4);
  auto month = fixed_digits(text.substr(5, 2), 2);
  auto day = fixed_digits(text.substr(8, 2), 2);
  if (!year || !month || !day || text[4] != '-' || text[7] != '-') return std::nullopt;
  if (*month < 1 || *month > 12 || *day < 1 || static_cast<unsigned>(*day) > days_in_month(*year, *month)) {
    return std::nullopt;
  }
  const char sep = text[10];
  if (sep != 'T' && sep != 't' && sep != ' ') return std::nullopt;

  // Time: HH:MM[:SS[.fraction]].
  std::string_view rest = text.substr(11);
  auto hour = fixed_digits(rest.substr(0, 2), 2);
  if (rest.size() < 5 || rest[2] != ':') return std::nullopt;
  auto minute = fixed_digits(rest.substr(3, 2), 2);
  if (!hour || !minute || *hour > 23 || *minute > 59) return std::nullopt;
  rest.remove_prefix(5);
  int second = 0;
  int millis = 0;
  if (!rest.empty() && rest[0] == ':') {
    auto s = fixed_digits(rest.substr(1, 2), 2);
    if (!s || *s > 60) return std::nullopt;
    second = *s == 60 ? 59 : *s;  // a leap second is read as the second before it
    rest.remove_prefix(3);
    if (!rest.empty() && rest[0] == '.') {
      std::size_t n = 1;
      while (n < rest.size() && rest[n] >= '0' && rest[n] <= '9') {
        if (n <= 3) millis = millis * 10 + (rest[n] - '0');
        ++n;
      }
      if (n == 1) return std::nullopt;
      for (std::size_t pad = n; pad <= 3; ++pad) millis *= 10;
      rest.remove_prefix(n);
    }
  }

  // Offset: none (UTC), "Z", or ±HH:MM / ±HHMM.
  std::int64_t offset_minutes = 0;
  if (rest == "Z" || rest == "z") {
    rest = {};
  } else if (!rest.empty() && (rest[0] == '+' || rest[0] == '-')) {
    const int sign = rest[0] == '+' ? 1 : -1;
    std::string_view off = rest.substr(1);
    std::optional<int> oh, om;
    if (off.size() == 5 && off[2] == ':') {
      oh = fixed_digits(off.substr(0, 2), 2);
      om = fixed_digits(off.substr(3, 2), 2);
    } else if (off.size() == 4) {
      oh = fixed_digits(off.substr(0, 2), 2);
      om = fixed_digits(off.substr(2, 2), 2);
    }
    if (!oh || !om || *oh > 23 || *om > 59) return std::nullopt;
    offset_minutes = sign * (*oh * 60 + *om);
    rest = {};
  }
  if (!rest.empty()) return std::nullopt;

  const std::int64_t days = days_from_civil(*year, static_cast<unsigned>(*month), static_cast<unsigned>(*day));
  const std::int64_t secs = days * 86400 + *hour * 3600 + *minute * 60 + second - offset_minutes * 60;
  return secs * 1000 + millis;
}

}  // namespace tallowmere::reminders
