// Slack message timestamps ("1712345678.001200") and their order.
//
// A timestamp is compared as a number when both sides read as one, and
// byte by byte otherwise, so that an odd value from the service still has a
// place in the order instead of failing the poll. Mixing the two rules is
// not transitive ("2" < "10" as numbers, "10" < "1x" < "2" as bytes), so
// sorting never hands this comparison to std::sort, whose insertion steps
// may run off the range when an order has cycles: the merge sort below only
// ever walks inside its runs.
#pragma once

#include <algorithm>
#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace tallowmere::slack {

// The whole text read as a decimal floating-point number ("1.5", "-2",
// ".5", "1e3", "inf", "NaN"); none when any byte is left over. A value
// beyond the range of a double reads as infinity or zero, as a standard
// parser rounds it.
std::optional<double> parse_ts_number(std::string_view text);

// Whether timestamp a is newer than b: by value when both read as numbers
// (equal values, and NaN on either side, are not newer), else by bytes (the
// first differing byte decides; a longer text is newer than its prefix).
bool compare_slack_ts(std::string_view a, std::string_view b);

// A timestamp with its number read once, for sorting many.
struct TsKey {
  std::string_view text;
  std::optional<double> number;
  explicit TsKey(std::string_view ts) : text(ts), number(parse_ts_number(ts)) {}
};
bool ts_key_newer(const TsKey& a, const TsKey& b);

// Sorts `items` ascending by the timestamp `ts_of` gives for each: x goes
// before y when y is newer than x and x is not newer than y. Stable: items
// of which neither is newer keep their order.
template <class T, class TsOf>
void sort_by_slack_ts(std::vector<T>& items, TsOf ts_of) {
  const std::size_t n = items.size();
  if (n < 2) return;
  std::vector<TsKey> keys;
  keys.reserve(n);
  for (const auto& item : items) keys.emplace_back(std::string_view(ts_of(item)));
  const auto before = [&keys](std::size_t x, std::size_t y) {
    return ts_key_newer(keys[y], keys[x]) && !ts_key_newer(keys[x], keys[y]);
  };
  std::vector<std::size_t> order(n), scratch(n);
  for (std::size_t i = 0; i < n; ++i) order[i] = i;
  // Bottom-up merge: std::merge takes from the second run only when its
  // element goes strictly before, so equal items keep their order.
  for (std::size_t width = 1; width < n; width *= 2) {
    for (std::size_t lo = 0; lo < n; lo += 2 * width) {
      const std::size_t mid = std::min(lo + width, n);
      const std::size_t hi = std::min(lo + 2 * width, n);
      std::merge(order.begin() + lo, order.begin() + mid, order.begin() + mid, order.begin() + hi,
                 scratch.begin() + lo, before);
    }
    order.swap(scratch);
  }
  std::vector<T> sorted;
  sorted.reserve(n);
  for (std::size_t i : order) sorted.push_back(std::move(items[i]));
  items = std::move(sorted);
}

}  // namespace tallowmere::slack
