// Semantic versions (semver.org 2.0.0): parsing and precedence.
#pragma once

#include <compare>
#include <cstdint>
#include <expected>
#include <string>
#include <string_view>
#include <vector>

namespace tallowmere {

struct SemVer {
  std::uint64_t major = 0;
  std::uint64_t minor = 0;
  std::uint64_t patch = 0;
  std::vector<std::string> pre_release;  // identifiers between "-" and "+"
  std::vector<std::string> build;        // identifiers after "+"

  // "1.2.3-beta.1+build.5"
  std::string to_string() const;

  // Precedence: build metadata is ignored, so versions that differ only in
  // it compare equal.
  friend std::strong_ordering operator<=>(const SemVer& a, const SemVer& b);
  friend bool operator==(const SemVer& a, const SemVer& b) { return (a <=> b) == 0; }
};

// Parses "MAJOR.MINOR.PATCH[-PRE][+BUILD]" with an optional leading "v".
// Numbers and numeric pre-release identifiers may not have leading zeros;
// identifiers are non-empty and use only 0-9, A-Z, a-z and "-".
std::expected<SemVer, std::string> parse_semver(std::string_view text);

}  // namespace tallowmere
