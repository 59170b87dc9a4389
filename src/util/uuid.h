// Random (version 4) UUIDs and reading UUID texts.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "util/rng.h"

namespace tallowmere {

using UuidBytes = std::array<std::uint8_t, 16>;

// A version-4 UUID: 122 random bits with the version and variant bits set.
UuidBytes uuid_v4_bytes(Rng& rng);
// "xxxxxxxx-xxxx-4xxx-yxxx-xxxxxxxxxxxx", 36 lower-case characters.
std::string uuid_v4(Rng& rng = *system_rng());
// The same 32 lower-case hexadecimal digits without hyphens.
std::string uuid_v4_simple(Rng& rng = *system_rng());

std::string uuid_to_string(const UuidBytes& uuid);  // hyphenated, lower case

// True for the 36-character hyphenated form (hex digits of either case).
bool is_uuid(std::string_view text);
// Reads any of the standard text forms: hyphenated, 32 digits, braced
// "{...}" or "urn:uuid:..." (digits of either case). Any version.
std::optional<UuidBytes> parse_uuid(std::string_view text);

}  // namespace tallowmere
