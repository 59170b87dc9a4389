/*
 * Converts between texts, calendar dates and Unix seconds, and works out when a recurring reminder
 * fires next. Calendar work goes through a count of days from 1970-01-01: parse_rfc3339_epoch
 * builds it from a date, format_epoch_utc turns it back into one, and next_recurring_fire steps
 * through it day by day. The text readers cut the caller's text into views without copying it and
 * answer nullopt for what they refuse. Nothing here keeps state between calls.
 */
#include "reminders/time.h"

#include <chrono>
#include <limits>

#include <fmt/format.h>

#include "platform/time_zone.h"
#include "util/text.h"

namespace tallowmere::reminders {
namespace {

// Rounds down where plain division rounds toward zero, so that years and days before the start of
// an era fall into the era before it: floor_div(-1, 400) is -1, while -1 / 400 is 0.
constexpr std::int64_t floor_div(std::int64_t a, std::int64_t b) { return a / b - ((a % b != 0) && ((a < 0) != (b < 0))); }

// A decimal number with an optional leading "+" (and "-" when `allow_minus`);
// nothing for an empty text, a bare sign, any other character or overflow.
template <class T>
std::optional<T> read_decimal(std::string_view text, bool allow_minus) {
  bool negative = false;
  // A "-" that is not allowed stays in the text and fails the digit test below.
  if (!text.empty() && (text.front() == '+' || (allow_minus && text.front() == '-'))) {
    negative = text.front() == '-';
    text.remove_prefix(1);
  }
  if (text.empty()) return std::nullopt;
  T value = 0;
  // Leading zeros add nothing, so "09" is 9 and a long run of zeros cannot overflow.
  for (char c : text) {
    if (c < '0' || c > '9') return std::nullopt;
    const T digit = static_cast<T>(c - '0');
    // Negative numbers accumulate downwards so that the minimum still fits.
    if (negative) {
      if (__builtin_mul_overflow(value, T{10}, &value) || __builtin_sub_overflow(value, digit, &value)) {
        return std::nullopt;
      }
    } else if (__builtin_mul_overflow(value, T{10}, &value) || __builtin_add_overflow(value, digit, &value)) {
      return std::nullopt;
    }
  }
  return value;
}

// Gives one piece more than there are separators, empty ones included, so callers can check the
// shape by the count. "-5-3-1" splits into four pieces at "-", which is how a date with a negative
// year is refused.
std::vector<std::string_view> split_on(std::string_view text, char sep) {
  std::vector<std::string_view> pieces;
  for (;;) {
    const auto at = text.find(sep);
    pieces.push_back(text.substr(0, at));
    if (at == std::string_view::npos) return pieces;
    text.remove_prefix(at + 1);
  }
}

// Decodes one UTF-8 sequence at the start of `text`; an invalid byte is
// taken alone as a character that is not white space.
char32_t next_code_point(std::string_view text, std::size_t& length) {
  // Reads the first byte unchecked, so `text` must not be empty; split_fields calls this only
  // while characters are left.
  const auto b0 = static_cast<unsigned char>(text[0]);
  // The bounds test comes first, so a sequence cut off by the end of the text is treated as
  // invalid rather than read past the end.
  auto cont = [&](std::size_t i) { return i < text.size() && (static_cast<unsigned char>(text[i]) & 0xC0) == 0x80; };
  auto bits = [&](std::size_t i) { return static_cast<char32_t>(static_cast<unsigned char>(text[i]) & 0x3F); };
  if (b0 < 0x80) {
    length = 1;
    return b0;
  }
  if ((b0 & 0xE0) == 0xC0 && cont(1)) {
    length = 2;
    return (static_cast<char32_t>(b0 & 0x1F) << 6) | bits(1);
  }
  // For example, the bytes E2 80 83 give 2 << 12, 0 << 6 and 3, which is U+2003, a white space
  // character.
  if ((b0 & 0xF0) == 0xE0 && cont(1) && cont(2)) {
    length = 3;
    return (static_cast<char32_t>(b0 & 0x0F) << 12) | (bits(1) << 6) | bits(2);
  }
  if ((b0 & 0xF8) == 0xF0 && cont(1) && cont(2) && cont(3)) {
    length = 4;
    return (static_cast<char32_t>(b0 & 0x07) << 18) | (bits(1) << 12) | (bits(2) << 6) | bits(3);
  }
  // One byte is still consumed, so the caller's loop moves on and decoding resumes at the next
  // byte.
  length = 1;
  return 0xFFFD;
}

// Fields apart by runs of Unicode white space.
std::vector<std::string_view> split_fields(std::string_view text) {
  std::vector<std::string_view> fields;
  // npos means that the scan is between fields; otherwise it is where the current field began.
  std::size_t start = std::string_view::npos;
  for (std::size_t i = 0; i < text.size();) {
    std::size_t length = 1;
    const bool space = is_white_space(next_code_point(text.substr(i), length));
    if (space && start != std::string_view::npos) {
      fields.push_back(text.substr(start, i - start));
      start = std::string_view::npos;
    } else if (!space && start == std::string_view::npos) {
      start = i;
    }
    i += length;
  }
  // The last field has no white space after it to close it when the text ends right there.
  if (start != std::string_view::npos) fields.push_back(text.substr(start));
  return fields;
}

}  // namespace

// Worked through for 2024-03-01: era 5, year 24 of the era, day 0 of the March-based year, so doe
// is 24 * 365 + 6 = 8766 and the result is 5 * 146097 + 8766 - 719468 = 19783.
std::int64_t days_from_civil(std::int64_t year, unsigned month, unsigned day) {
  // Years counted from March, so that the leap day ends the year.
  const std::int64_t y = month <= 2 ? year - 1 : year;
  const std::int64_t era = floor_div(y, 400);
  const std::int64_t yoe = y - era * 400;
  const std::int64_t mp = month > 2 ? month - 3 : month + 9;
  // (153 * mp + 2) / 5 is the number of days before month mp, counted from March as 0: 31 for
  // April, 61 for May.
  const std::int64_t doy = (153 * mp + 2) / 5 + static_cast<std::int64_t>(day) - 1;
  const std::int64_t doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
  // 400 Gregorian years have 146097 days, and 719468 is the distance from 0000-03-01, where this
  // count starts, to 1970-01-01.
  return era * 146097 + doe - 719468;
}

CivilDate civil_from_days(std::int64_t days) {
  const std::int64_t z = days + 719468;
  const std::int64_t era = floor_div(z, 146097);
  const std::int64_t doe = z - era * 146097;
  // Takes the leap days out before dividing by 365. On the era's last day, 146096, this gives
  // 145999 / 365 = 399, where plain division would give 400, a year outside the era.
  const std::int64_t yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
  const std::int64_t doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
  // Undoes the month formula of days_from_civil: day 31 gives 157 / 153 = 1, which is April, and
  // the next line makes it the 1st.
  const std::int64_t mp = (5 * doy + 2) / 153;
  const auto day = static_cast<unsigned>(doy - (153 * mp + 2) / 5 + 1);
  const auto month = static_cast<unsigned>(mp < 10 ? mp + 3 : mp - 9);
  // January and February end a March-based year but belong to the next calendar year.
  const std::int64_t year = yoe + era * 400 + (month <= 2 ? 1 : 0);
  return {year, month, day};
}

std::int64_t unix_now_secs(const Clock& clock) {
  const auto secs = std::chrono::duration_cast<std::chrono::seconds>(clock.now().time_since_epoch()).count();
  return secs < 0 ? 0 : secs;
}

std::optional<std::pair<std::string_view, std::int64_t>> split_utc_offset(std::string_view time_part) {
  if (!time_part.empty() && (time_part.back() == 'Z' || time_part.back() == 'z')) {
    return std::pair{time_part.substr(0, time_part.size() - 1), std::int64_t{0}};
  }
  std::int64_t sign = 1;
  // Works on the clock part only, since the dashes of a date would be taken for a sign here.
  // "09:30-0530" splits into "09:30" and -(5 * 3600 + 30 * 60) = -19800.
  std::size_t at = time_part.rfind('+');
  if (at == std::string_view::npos) {
    sign = -1;
    at = time_part.rfind('-');
  }
  if (at == std::string_view::npos) return std::pair{time_part, std::int64_t{0}};
  const std::string_view clock = time_part.substr(0, at);
  const std::string_view offset = time_part.substr(at + 1);
  std::string_view hours_text;
  std::string_view minutes_text;
  // Only a colon allows a single hour digit. Without one the length alone tells hours from
  // minutes, so "+5:30" is taken while "+5" and "+530" are refused.
  if (const auto colon = offset.find(':'); colon != std::string_view::npos) {
    hours_text = offset.substr(0, colon);
    minutes_text = offset.substr(colon + 1);
    if (hours_text.empty()) return std::nullopt;
  } else if (offset.size() == 2) {
    hours_text = offset;
    minutes_text = "0";
  } else if (offset.size() == 4) {
    hours_text = offset.substr(0, 2);
    minutes_text = offset.substr(2);
  } else {
    return std::nullopt;
  }
  const auto hours = read_decimal<std::int64_t>(hours_text, true);
  const auto minutes = read_decimal<std::int64_t>(minutes_text, true);
  if (!hours || !minutes || *hours < 0 || *hours > 14 || *minutes < 0 || *minutes > 59) return std::nullopt;
  return std::pair{clock, (*hours * 3600 + *minutes * 60) * sign};
}

std::optional<std::uint64_t> parse_rfc3339_epoch(std::string_view text) {
  text = trim_white_space(text);
  // The trim has to come first, or a leading space would be taken for the one between date and
  // clock.
  const auto split = text.find_first_of("T ");
  if (split == std::string_view::npos) return std::nullopt;
  const std::string_view date = text.substr(0, split);
  const std::string_view time = text.substr(split + 1);

  const auto date_pieces = split_on(date, '-');
  if (date_pieces.size() != 3) return std::nullopt;
  const auto year = read_decimal<std::int64_t>(date_pieces[0], false);
  const auto month = read_decimal<std::uint32_t>(date_pieces[1], false);
  const auto day = read_decimal<std::uint32_t>(date_pieces[2], false);
  // The day is not checked against its month: "2024-02-31" passes and comes out as 2024-03-02.
  if (!year || !month || !day || *month < 1 || *month > 12 || *day < 1 || *day > 31) return std::nullopt;

  const auto offset = split_utc_offset(time);
  if (!offset) return std::nullopt;
  const auto clock = split_on(offset->first, ':');
  if (clock.size() != 2 && clock.size() != 3) return std::nullopt;
  const auto hour = read_decimal<std::int64_t>(clock[0], true);
  const auto minute = read_decimal<std::int64_t>(clock[1], true);
  std::optional<std::int64_t> second = 0;
  // The fraction is cut off unread, so "07.9" counts as 7 and is not rounded.
  if (clock.size() == 3) second = read_decimal<std::int64_t>(clock[2].substr(0, clock[2].find('.')), true);
  if (!hour || !minute || !second || *hour < 0 || *hour > 23 || *minute < 0 || *minute > 59 || *second < 0 ||
      *second > 60) {
    return std::nullopt;
  }

  // Years are read to 64 bits, so the day count and the seconds are worked
  // out wider and refused when they do not fit back.
  constexpr std::int64_t k_year_limit = std::numeric_limits<std::int64_t>::max() / 366;
  // No year has more than 366 days, so this limit keeps the 64-bit arithmetic of days_from_civil
  // from overflowing. A lower limit is not needed, as the year is read without a minus.
  if (*year > k_year_limit) return std::nullopt;
  const __int128 days = days_from_civil(*year, *month, *day);
  // The offset is east of UTC and so is subtracted. "2024-03-01T09:05:00+02:00" is 19783 * 86400 +
  // 32700 - 7200 = 1709276700, which is 07:05 UTC. A second of 60 runs on into the next minute.
  const __int128 secs = days * 86400 + *hour * 3600 + *minute * 60 + *second - offset->second;
  if (secs < 0 || secs > std::numeric_limits<std::int64_t>::max()) return std::nullopt;
  return static_cast<std::uint64_t>(secs);
}

std::string format_epoch_utc(std::uint64_t epoch) {
  // Even the largest 64-bit epoch is only about 2.1e14 days, so the cast cannot overflow.
  const auto days = static_cast<std::int64_t>(epoch / 86400);
  const std::uint64_t of_day = epoch % 86400;
  const CivilDate date = civil_from_days(days);
  return fmt::format("{:04}-{:02}-{:02}T{:02}:{:02}:{:02}Z", date.year, date.month, date.day, of_day / 3600,
                     of_day % 3600 / 60, of_day % 60);
}

std::optional<RecurrencePattern> parse_recurrence_pattern(std::string_view text) {
  const auto fields = split_fields(text);
  if (fields.size() != 5) return std::nullopt;
  const auto minute = read_decimal<std::uint32_t>(fields[0], false);
  const auto hour = read_decimal<std::uint32_t>(fields[1], false);
  if (!minute || !hour || *minute >= 60 || *hour >= 24) return std::nullopt;
  if (fields[2] != "*" || fields[3] != "*") return std::nullopt;
  RecurrencePattern pattern;
  pattern.cron.minute = *minute;
  pattern.cron.hour = *hour;
  if (fields[4] == "*") {
    pattern.label = "Daily";
  } else if (fields[4] == "1-5") {
    pattern.cron.weekdays = {1, 2, 3, 4, 5};
    pattern.label = "Weekdays";
  } else if (auto weekday = read_decimal<std::uint32_t>(fields[4], false); weekday && *weekday < 7) {
    // Sunday is 0 only; the 7 that some cron dialects also accept is refused by the test above.
    pattern.cron.weekdays = {*weekday};
    pattern.label = "Weekly";
  } else {
    return std::nullopt;
  }
  return pattern;
}

std::optional<std::uint64_t> next_recurring_fire(const RecurringCron& cron, std::uint64_t now) {
  const std::uint64_t today = now / 86400;
  // A cron read from a file may hold any 32-bit hour and minute; the sum is
  // still far inside 64 bits.
  const std::uint64_t time_of_day = std::uint64_t{cron.hour} * 3600 + std::uint64_t{cron.minute} * 60;
  // Starts with today, whose time may still be ahead. A weekly reminder that has already fired
  // today is found at d = 7.
  for (std::uint64_t d = 0; d <= 366; ++d) {
    const std::uint64_t day = today + d;
    // 1970-01-01 was a Thursday, which is 4 here. Day 19783 gives (1 + 4) % 7 = 5, a Friday.
    const auto weekday = static_cast<std::uint32_t>((day % 7 + 4) % 7);
    if (!cron.weekdays.empty()) {
      bool listed = false;
      for (auto w : cron.weekdays) listed = listed || w == weekday;
      if (!listed) continue;
    }
    const std::uint64_t candidate = day * 86400 + time_of_day;
    // Strictly later, so asking again at the very second of a fire gives the next one and not the
    // same one again.
    if (candidate > now) return candidate;
  }
  return std::nullopt;
}

std::string local_timezone_name() {
  if (auto name = platform::current_time_zone_name()) {
    const std::string_view trimmed = trim_white_space(*name);
    // A blank name or one that is not valid UTF-8 counts as no name.
    if (!trimmed.empty() && is_valid_utf8(trimmed)) return std::string(trimmed);
  }
  return "UTC";
}

}  // namespace tallowmere::reminders
