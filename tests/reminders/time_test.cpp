// Reminder times: the lenient date-time reader, the UTC writer, the three
// recurrence shapes and the next fire of a recurring reminder.
#include <gtest/gtest.h>

#include <optional>
#include <string>

#include "reminders/time.h"

namespace tallowmere::reminders {
namespace {

// Checks the reminder time functions against tables of worked answers. The reader turns text into
// seconds since 1970 or into nothing, the writer turns seconds back into UTC text, and the
// recurrence parser yields the cron value from which the next fire is computed. The instant below
// anchors many reader rows, so different spellings of one moment must give one number. The last
// test runs the day arithmetic in both directions. The tests share no mutable state, so their
// order does not matter.
constexpr std::uint64_t k_march_first_ten = 1709287200;  // 2024-03-01T10:00:00Z

TEST(ReminderTime, ReadsDateTimesLenientlyAndRefusesTheRest) {
  const struct {
    std::string text;
    // Empty means the text must be refused. An offset is taken off the written time: 12:00 at
    // +02:00 and 05:00 at -05:00 both give 10:00Z. The day is checked against 1 to 31, not against
    // the month's length, so February 30 is read as the day after February 29, while March 32 is
    // refused.
    std::optional<std::uint64_t> expected;
  } cases[] = {
      {"2024-03-01T10:00:00Z", k_march_first_ten},
      {"2024-03-01 10:00:00", k_march_first_ten},
      {"2024-03-01T10:00", k_march_first_ten},
      {"2024-03-01T10:00:00.750Z", k_march_first_ten},
      {"2024-03-01T10:00:00.abc", k_march_first_ten},
      {"  2024-03-01T10:00:00z \n", k_march_first_ten},
      {"+2024-+03-+01T+10:+00:+00Z", k_march_first_ten},
      {"2024-03-01t10:00:00Z", std::nullopt},
      {"2024-03-01T12:00:00+02:00", k_march_first_ten},
      {"2024-03-01T12:00:00+0200", k_march_first_ten},
      {"2024-03-01T12:00:00+02", k_march_first_ten},
      {"2024-03-01T05:00:00-05:00", k_march_first_ten},
      {"2024-03-01T10:00:00+15:00", std::nullopt},
      {"2024-03-01T10:00:00+05:60", std::nullopt},
      {"2024-03-01T10:00:00+5", std::nullopt},
      {"2024-03-01T10:00:00+123", std::nullopt},
      {"2024-03-01T10:00:00+:30", std::nullopt},
      {"2024-02-30T00:00:00Z", 1709251200},  // rolls over to 2024-03-01
      {"2024-03-01T00:00:00Z", 1709251200},
      {"2024-03-01T24:00:00Z", std::nullopt},
      {"2024-03-01T23:59:60Z", 1709337600},  // 2024-03-02T00:00:00Z
      {"2024-03-01T23:60:00Z", std::nullopt},
      {"2024-13-01T00:00:00Z", std::nullopt},
      {"2024-00-01T00:00:00Z", std::nullopt},
      {"2024-03-32T00:00:00Z", std::nullopt},
      {"2024-03-00T00:00:00Z", std::nullopt},
      {"1969-12-31T23:59:59Z", std::nullopt},
      {"1970-01-01T00:00:00Z", 0},
      {"1970-01-01T00:30:00+01:00", std::nullopt},  // before 1970 once the offset is applied
      {"10000-01-01T00:00:00Z", 253402300800},
      {"99999999999999999-01-01T00:00:00Z", std::nullopt},    // too far out to count in seconds
      {"99999999999999999999-01-01T00:00:00Z", std::nullopt},  // the year overflows
      {"2024-03-01T99999999999999999999:00Z", std::nullopt},
      {"2024-03-01", std::nullopt},
      {"2024-03T10:00", std::nullopt},
      {"2024-03-01-02T10:00", std::nullopt},
      {"2024--01T10:00", std::nullopt},
      {"2024-03-01T10", std::nullopt},
      {"2024-03-01T10:00:00:00", std::nullopt},
      {"2024-03-01T-1:00", std::nullopt},
      {"", std::nullopt},
      {"tomorrow", std::nullopt},
  };
  for (const auto& tc : cases) {
    // Comparing the optionals covers both outcomes: a refusal where a number is expected fails
    // just as a wrong number does.
    EXPECT_EQ(parse_rfc3339_epoch(tc.text), tc.expected) << tc.text;
  }
}

TEST(ReminderTime, WritesUtcWithAtLeastFourYearDigits) {
  const struct {
    // 951782400 is exactly 11016 days, a leap day in a century year. The third row adds 185
    // seconds to 10:00:00, which gives 10:03:05, and the last one needs a fifth year digit.
    std::uint64_t epoch;
    std::string text;
  } cases[] = {
      {0, "1970-01-01T00:00:00Z"},
      {951782400, "2000-02-29T00:00:00Z"},
      {k_march_first_ten + 3 * 60 + 5, "2024-03-01T10:03:05Z"},
      {253402300800, "10000-01-01T00:00:00Z"},
  };
  for (const auto& tc : cases) {
    EXPECT_EQ(format_epoch_utc(tc.epoch), tc.text);
    // The writer's form must also be one the reader accepts, and must come back to the same
    // second.
    EXPECT_EQ(parse_rfc3339_epoch(tc.text), tc.epoch) << "round trip of " << tc.text;
  }
}

TEST(ReminderTime, ReadsTheThreeRecurrenceShapes) {
  const struct {
    std::string text;
    // The fields are minute, hour and weekdays, with Sunday as 0; an empty weekday list stands for
    // daily. The label follows from that list: empty gives Daily, 1 to 5 gives Weekdays, one day
    // gives Weekly. A list such as 1,3 or another range such as 0-6 is refused.
    std::optional<RecurringCron> cron;
    std::string label;
  } cases[] = {
      {"0 9 * * *", RecurringCron{0, 9, {}}, "Daily"},
      {"30 17 * * 1-5", RecurringCron{30, 17, {1, 2, 3, 4, 5}}, "Weekdays"},
      {"0 8 * * 0", RecurringCron{0, 8, {0}}, "Weekly"},
      {"  0   8\t* *  6 ", RecurringCron{0, 8, {6}}, "Weekly"},
      {"0\u20038 * * *", RecurringCron{0, 8, {}}, "Daily"},  // an em space between fields
      {"+5 +8 * * +3", RecurringCron{5, 8, {3}}, "Weekly"},
      {"0 8 * * 7", std::nullopt, ""},
      {"60 8 * * *", std::nullopt, ""},
      {"0 24 * * *", std::nullopt, ""},
      {"0 8 1 * *", std::nullopt, ""},
      {"0 8 * 1 *", std::nullopt, ""},
      {"0 8 * * 1,3", std::nullopt, ""},
      {"0 8 * * 0-6", std::nullopt, ""},
      {"*/5 8 * * *", std::nullopt, ""},
      {"0 8 * * MON", std::nullopt, ""},
      {"0 8 * *", std::nullopt, ""},
      {"0 0 8 * * *", std::nullopt, ""},
      {"-1 8 * * *", std::nullopt, ""},
      {"", std::nullopt, ""},
  };
  for (const auto& tc : cases) {
    auto pattern = parse_recurrence_pattern(tc.text);
    // Stops the test on a mismatch, because both optionals are dereferenced below once the pattern
    // is known to hold a value.
    ASSERT_EQ(pattern.has_value(), tc.cron.has_value()) << tc.text;
    if (!pattern) continue;
    EXPECT_EQ(pattern->cron, *tc.cron) << tc.text;
    EXPECT_EQ(pattern->label, tc.label) << tc.text;
  }
}

TEST(ReminderTime, NextFireIsStrictlyAfterNowWithinAYear) {
  const std::uint64_t friday_nine = *parse_rfc3339_epoch("2024-03-01T09:00:00Z");  // a Friday
  const std::uint64_t sunday_noon = *parse_rfc3339_epoch("2024-03-03T12:00:00Z");
  const struct {
    std::string what;
    // Built directly, not parsed, so that values the parser refuses can reach the function.
    // Weekdays 7 and 9 match no day, hence no fire. Hour 30 is counted from midnight, so Friday's
    // fire lands on Saturday at 06:00.
    RecurringCron cron;
    std::uint64_t now;
    // At exactly Friday 09:00 the daily fire moves on by 86400 seconds. The weekday row skips
    // Saturday and Sunday, so it adds three days. From Sunday noon, four hours back plus seven
    // days is the following Sunday at 08:00.
    std::optional<std::uint64_t> next;
  } cases[] = {
      {"daily, a second before", {0, 9, {}}, friday_nine - 1, friday_nine},
      {"daily, exactly at the time", {0, 9, {}}, friday_nine, friday_nine + 86400},
      {"weekdays after Friday's fire", {0, 9, {1, 2, 3, 4, 5}}, friday_nine, friday_nine + 3 * 86400},
      {"Sundays, after this Sunday's", {0, 8, {0}}, sunday_noon, sunday_noon - 4 * 3600 + 7 * 86400},
      {"no valid weekday", {0, 8, {7, 9}}, friday_nine, std::nullopt},
      {"an hour past 23 from a file", {0, 30, {}}, friday_nine, friday_nine - 9 * 3600 + 30 * 3600},
  };
  for (const auto& tc : cases) {
    EXPECT_EQ(next_recurring_fire(tc.cron, tc.now), tc.next) << tc.what;
  }
}

TEST(ReminderTime, CivilDaysRoundTripAcrossEras) {
  // Day 0 is 1970-01-01, so -1 lies before the epoch. -719468 is 0000-03-01, 11016 is 2000-02-29
  // and 2932896 is 9999-12-31.
  for (std::int64_t days : {-719468LL, -1LL, 0LL, 11016LL, 19783LL, 2932896LL}) {
    const CivilDate date = civil_from_days(days);
    EXPECT_EQ(days_from_civil(date.year, date.month, date.day), days);
  }
}

}  // namespace
}  // namespace tallowmere::reminders
