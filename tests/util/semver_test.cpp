/*
 * Checks the parsing, ordering and printing of semantic versions. Text that must be accepted goes
 * through one helper, which reports a failed parse and hands back a plain value to compare; text
 * that must be refused goes to the parser directly. Ordering is tested on a sorted table in which
 * an entry's position stands for its rank.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "util/semver.h"

namespace tallowmere {
namespace {

SemVer v(const char* text) {
  auto parsed = parse_semver(text);
  EXPECT_TRUE(parsed.has_value()) << text << ": " << parsed.error();
  // A failed parse is recorded but does not end the test: the caller gets a default SemVer and its
  // later checks still run.
  return parsed.value_or(SemVer{});
}

TEST(SemVer, PrecedenceFollowsTheRules) {
  // Each entry ranks strictly below every later one.
  const std::vector<const char*> ordered = {
      "0.9.99",          "1.0.0-0",          "1.0.0-alpha",      "1.0.0-alpha.1",
      "1.0.0-alpha.beta", "1.0.0-beta",      "1.0.0-beta.2",     "1.0.0-beta.11",
      "1.0.0-rc.1",      "1.0.0",            "1.0.1-1",          "1.0.1",
      "1.2.0",           "1.10.0",           "2.0.0-99999999999999999999999",
      "2.0.0-100000000000000000000000",      "2.0.0-A",          "2.0.0-a",
      "2.0.0",
  };
  for (std::size_t i = 0; i < ordered.size(); ++i) {
    for (std::size_t j = 0; j < ordered.size(); ++j) {
      // The indexes give the expected result for each pair, both ways round and for an entry
      // against itself. "1.0.0-beta.2" at 6 and "1.0.0-beta.11" at 7 must compare as less, though
      // as text "11" sorts before "2".
      const auto expected = i <=> j;
      EXPECT_EQ(v(ordered[i]) <=> v(ordered[j]), expected) << ordered[i] << " vs " << ordered[j];
    }
  }
}

TEST(SemVer, BuildMetadataIsIgnoredAndPrefixAccepted) {
  EXPECT_EQ(v("1.0.0+20130313144700"), v("1.0.0+exp.sha.5114f85"));
  EXPECT_EQ(v("v1.2.3"), v("1.2.3"));
  EXPECT_LT(v("1.0.0-alpha+001"), v("1.0.0"));
}

TEST(SemVer, ParsesParts) {
  const SemVer parsed = v("v1.2.3-beta.1+build.007");
  EXPECT_EQ(parsed.major, 1u);
  EXPECT_EQ(parsed.minor, 2u);
  EXPECT_EQ(parsed.patch, 3u);
  EXPECT_EQ(parsed.pre_release, (std::vector<std::string>{"beta", "1"}));
  EXPECT_EQ(parsed.build, (std::vector<std::string>{"build", "007"}));
  EXPECT_EQ(parsed.to_string(), "1.2.3-beta.1+build.007");
  EXPECT_EQ(v("1.0.0-x-y-z.--").pre_release, (std::vector<std::string>{"x-y-z", "--"}));
  EXPECT_EQ(v("1.0.0-0a").pre_release, (std::vector<std::string>{"0a"}));
  // The largest 64-bit value still fits; one more is among the refused versions below.
  EXPECT_EQ(v("18446744073709551615.0.0").major, 18446744073709551615u);
}

TEST(SemVer, RefusesMalformedVersions) {
  const char* bad[] = {
      "",         "v",          "1",           "1.2",          "1.2.3.4",    "01.2.3",     "1.02.3",
      "1.2.03",   "1.2.3-",     "1.2.3-01",    "1.2.3-a..b",   "1.2.3-a_b",  "1.2.3+",     "1.2.3+a..b",
      "1.2.3+a+b", " 1.2.3",    "1.2.3 ",      "V1.2.3",       "vv1.2.3",    "1.-2.3",     "a.b.c",
      "18446744073709551616.0.0", "1..3",
  };
  for (const char* text : bad) EXPECT_FALSE(parse_semver(text).has_value()) << text;
}

}  // namespace
}  // namespace tallowmere
