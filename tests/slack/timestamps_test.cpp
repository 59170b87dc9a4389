// The order of Slack timestamps, including values that are not numbers.
#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "slack/timestamps.h"
#include "util/rng.h"

namespace tallowmere::slack {
namespace {

TEST(SlackTimestamps, NumbersCompareByValueAndOtherTextsByBytes) {
  struct Case {
    std::string a, b;
    bool newer;
  };
  const std::vector<Case> cases = {
      {"1000.1", "999.5", true},  // smaller as bytes, larger as a number
      {"999.5", "1000.1", false},
      {"1712345678.000200", "1712345678.000100", true},
      {"1.0", "1", false},  // equal values
      {"1", "1.0", false},
      {"+5", "4", true},
      {"1e400", "1e300", true},  // beyond a double: infinity
      {"1e-400", "-1", true},    // beyond a double: zero
      {"nan", "1", false},
      {"1", "NaN", false},
      {"abd", "abc", true},  // not numbers: bytes
      {"abc", "abc", false},
      {"abc", "ab", true},  // a longer text is newer than its prefix
      {"x", "1", true},
      {"1", "x", false},
      {"", "1", false},
      {"1", "", true},
      {"\xc3\xa9", "z", true},  // bytes compare unsigned
      {"1 ", "1", true},        // a trailing blank is not a number
      {"nan(1)", "nan(0)", true},
      {"++1", "+1", false},
  };
  for (const auto& c : cases) EXPECT_EQ(compare_slack_ts(c.a, c.b), c.newer) << c.a << " vs " << c.b;
}

std::vector<std::string> sorted(std::vector<std::string> items) {
  sort_by_slack_ts(items, [](const std::string& s) -> const std::string& { return s; });
  return items;
}

TEST(SlackTimestamps, SortsAscendingAndKeepsTiesInOrder) {
  EXPECT_EQ(sorted({"3", "1", "2"}), (std::vector<std::string>{"1", "2", "3"}));
  EXPECT_EQ(sorted({"1.0", "0.5", "1", "1.00"}), (std::vector<std::string>{"0.5", "1.0", "1", "1.00"}));
  EXPECT_EQ(sorted({"b", "10", "a", "9"}), (std::vector<std::string>{"9", "10", "a", "b"}));
}

// Mixed rules make cycles ("2" < "10" by value, "10" < "1x" < "2" by
// bytes); sorting must still end with every element in place, whatever
// the order it picks.
TEST(SlackTimestamps, SortingTextsWithoutAConsistentOrderStaysInBounds) {
  auto rng = system_rng();
  std::vector<std::string> pool = {"2", "10", "1x", "nan", "", "1e400", "-0", "0", "abc", "9.99", "1712345678.5"};
  std::vector<std::string> items;
  for (int i = 0; i < 10'000; ++i) items.push_back(pool[rng->next_u64() % pool.size()]);
  auto out = sorted(items);
  ASSERT_EQ(out.size(), items.size());
  std::sort(items.begin(), items.end());
  std::sort(out.begin(), out.end());
  EXPECT_EQ(out, items);
  EXPECT_EQ(sorted({"2", "10", "1x"}).size(), 3u);
}

}  // namespace
}  // namespace tallowmere::slack
