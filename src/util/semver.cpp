/*
 * Parses version text into a SemVer, ranks two of them and writes one back as text. parse_semver
 * cuts the text from its right end: build metadata, then pre-release, then the three numbers, and
 * stops at the first error. The comparison leans on what parsing refuses: compare_identifier takes
 * the longer of two numbers as the larger, which holds because split_identifiers lets no leading
 * zero through in a numeric pre-release identifier.
 */
#include "util/semver.h"

#include <algorithm>
#include <charconv>

namespace tallowmere {

namespace {

bool is_digits(std::string_view s) {
  return !s.empty() && std::all_of(s.begin(), s.end(), [](char c) { return c >= '0' && c <= '9'; });
}

bool is_identifier(std::string_view s) {
  return !s.empty() && std::all_of(s.begin(), s.end(), [](char c) {
    return (c >= '0' && c <= '9') || (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || c == '-';
  });
}

// Accepts "0" but not "01". The largest value that fits is 18446744073709551615; one more is
// reported as too large.
std::expected<std::uint64_t, std::string> parse_number(std::string_view s, std::string_view what) {
  if (!is_digits(s)) return std::unexpected("invalid " + std::string(what) + " version number");
  if (s.size() > 1 && s.front() == '0') {
    return std::unexpected("leading zero in " + std::string(what) + " version number");
  }
  std::uint64_t value = 0;
  const auto [ptr, ec] = std::from_chars(s.data(), s.data() + s.size(), value);
  if (ec != std::errc() || ptr != s.data() + s.size()) {
    return std::unexpected(std::string(what) + " version number too large");
  }
  return value;
}

std::expected<std::vector<std::string>, std::string> split_identifiers(std::string_view s, bool pre_release) {
  std::vector<std::string> out;
  const std::string what = pre_release ? "pre-release" : "build metadata";
  while (true) {
    const auto dot = s.find('.');
    const auto id = s.substr(0, dot);
    // An empty identifier fails here, so "1.2.3-", "1.2.3+" and "1.2.3-a..b" are refused.
    if (!is_identifier(id)) return std::unexpected("invalid " + what + " identifier");
    // "rc.01" is refused, while "0", "0a" and build metadata such as "001" pass.
    if (pre_release && is_digits(id) && id.size() > 1 && id.front() == '0') {
      return std::unexpected("leading zero in numeric pre-release identifier");
    }
    out.emplace_back(id);
    if (dot == std::string_view::npos) break;
    s.remove_prefix(dot + 1);
  }
  return out;
}

std::strong_ordering compare_identifier(const std::string& a, const std::string& b) {
  const bool a_numeric = is_digits(a);
  const bool b_numeric = is_digits(b);
  // By value "2" ranks below "11"; as text it would rank above.
  if (a_numeric && b_numeric) {
    // Without leading zeros, a longer number is a larger one; this also
    // works for numbers too large for 64 bits.
    if (a.size() != b.size()) return a.size() <=> b.size();
    return a.compare(b) <=> 0;
  }
  // A numeric identifier ranks below one with a letter or hyphen: "1.0.0-1" comes before
  // "1.0.0-alpha".
  if (a_numeric != b_numeric) return a_numeric ? std::strong_ordering::less : std::strong_ordering::greater;
  return a.compare(b) <=> 0;  // ASCII order
}

}  // namespace

std::strong_ordering operator<=>(const SemVer& a, const SemVer& b) {
  if (auto c = a.major <=> b.major; c != 0) return c;
  if (auto c = a.minor <=> b.minor; c != 0) return c;
  if (auto c = a.patch <=> b.patch; c != 0) return c;
  // A pre-release ranks below the release itself.
  if (a.pre_release.empty() || b.pre_release.empty()) {
    // false orders before true, so "1.0.0-rc" (not empty) is less than "1.0.0" (empty); two
    // releases come out equal.
    return a.pre_release.empty() <=> b.pre_release.empty();
  }
  const std::size_t n = std::min(a.pre_release.size(), b.pre_release.size());
  for (std::size_t i = 0; i < n; ++i) {
    if (auto c = compare_identifier(a.pre_release[i], b.pre_release[i]); c != 0) return c;
  }
  // With a common start the shorter list is lower: "alpha" before "alpha.1".
  return a.pre_release.size() <=> b.pre_release.size();
}

std::string SemVer::to_string() const {
  std::string out = std::to_string(major) + "." + std::to_string(minor) + "." + std::to_string(patch);
  for (std::size_t i = 0; i < pre_release.size(); ++i) out += (i == 0 ? "-" : ".") + pre_release[i];
  for (std::size_t i = 0; i < build.size(); ++i) out += (i == 0 ? "+" : ".") + build[i];
  return out;
}

std::expected<SemVer, std::string> parse_semver(std::string_view text) {
  if (text.starts_with('v')) text.remove_prefix(1);
  SemVer version;
  // Build metadata goes first because it may hold hyphens: in "1.2.3+a-b" the search for "-" would
  // otherwise find a pre-release "b".
  if (const auto plus = text.find('+'); plus != std::string_view::npos) {
    auto build = split_identifiers(text.substr(plus + 1), false);
    if (!build) return std::unexpected(build.error());
    version.build = std::move(*build);
    text = text.substr(0, plus);
  }
  // The first hyphen ends the numbers and later ones belong to identifiers: "1.0.0-a-b" has the
  // single identifier "a-b".
  if (const auto dash = text.find('-'); dash != std::string_view::npos) {
    auto pre = split_identifiers(text.substr(dash + 1), true);
    if (!pre) return std::unexpected(pre.error());
    version.pre_release = std::move(*pre);
    text = text.substr(0, dash);
  }
  const auto dot1 = text.find('.');
  // Without a first dot, dot1 + 1 would wrap to 0 and search from the start, so npos is passed on
  // instead.
  const auto dot2 = dot1 == std::string_view::npos ? dot1 : text.find('.', dot1 + 1);
  if (dot2 == std::string_view::npos || text.find('.', dot2 + 1) != std::string_view::npos) {
    return std::unexpected(std::string("expected MAJOR.MINOR.PATCH"));
  }
  auto major = parse_number(text.substr(0, dot1), "major");
  if (!major) return std::unexpected(major.error());
  auto minor = parse_number(text.substr(dot1 + 1, dot2 - dot1 - 1), "minor");
  if (!minor) return std::unexpected(minor.error());
  auto patch = parse_number(text.substr(dot2 + 1), "patch");
  if (!patch) return std::unexpected(patch.error());
  version.major = *major;
  version.minor = *minor;
  version.patch = *patch;
  return version;
}

}  // namespace tallowmere
