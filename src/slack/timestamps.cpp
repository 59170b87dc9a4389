#include "slack/timestamps.h"

#include <charconv>
#include <cmath>
#include <limits>
#include <system_error>

namespace tallowmere::slack {

namespace {

bool is_digit(char c) { return c >= '0' && c <= '9'; }

// from_chars leaves the value alone when it lies outside a double; a
// standard parser rounds it to infinity (a decimal exponent that is too
// large) or to zero (too small). The decimal exponent of the first
// significant digit tells which.
double out_of_range_value(std::string_view text) {
  bool negative = false;
  std::size_t i = 0;
  if (i < text.size() && (text[i] == '-' || text[i] == '+')) negative = text[i++] == '-';
  long long magnitude = 0;
  bool seen = false;
  long long integer_digits = 0;
  for (; i < text.size() && is_digit(text[i]); ++i) {
    if (!seen && text[i] != '0') {
      seen = true;
      magnitude = -1;
    }
    if (seen) ++integer_digits;
  }
  if (seen) magnitude = integer_digits - 1;
  if (i < text.size() && text[i] == '.') {
    ++i;
    for (long long place = -1; i < text.size() && is_digit(text[i]); ++i, --place) {
      if (!seen && text[i] != '0') {
        seen = true;
        magnitude = place;
      }
    }
  }
  if (i < text.size() && (text[i] == 'e' || text[i] == 'E')) {
    ++i;
    bool exponent_negative = false;
    if (i < text.size() && (text[i] == '-' || text[i] == '+')) exponent_negative = text[i++] == '-';
    long long exponent = 0;
    for (; i < text.size() && is_digit(text[i]); ++i) {
      if (exponent < 1'000'000'000) exponent = exponent * 10 + (text[i] - '0');
    }
    magnitude += exponent_negative ? -exponent : exponent;
  }
  const double value = magnitude >= 0 ? std::numeric_limits<double>::infinity() : 0.0;
  return negative ? -value : value;
}

}  // namespace

std::optional<double> parse_ts_number(std::string_view text) {
  // from_chars takes no leading "+", which a standard parser allows once.
  if (!text.empty() && text.front() == '+') {
    text.remove_prefix(1);
    if (!text.empty() && (text.front() == '+' || text.front() == '-')) return std::nullopt;
  }
  // "nan(…)" is a C spelling only; it is not a number here.
  if (text.empty() || text.find('(') != std::string_view::npos) return std::nullopt;
  double value = 0;
  const char* end = text.data() + text.size();
  const auto [stop, error] = std::from_chars(text.data(), end, value, std::chars_format::general);
  if (stop != end) return std::nullopt;
  if (error == std::errc::result_out_of_range) return out_of_range_value(text);
  if (error != std::errc()) return std::nullopt;
  return value;
}

bool ts_key_newer(const TsKey& a, const TsKey& b) {
  if (a.number && b.number) return *a.number > *b.number;
  return a.text > b.text;
}

bool compare_slack_ts(std::string_view a, std::string_view b) { return ts_key_newer(TsKey(a), TsKey(b)); }

}  // namespace tallowmere::slack
