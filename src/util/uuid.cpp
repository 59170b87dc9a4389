/*
 * Makes random version 4 UUIDs and converts UUIDs between sixteen raw bytes and text. The
 * generators fill an array from the given Rng, stamp the version and variant bits and pass it on
 * to be written as hex. Reading goes the other way: the wrapper comes off, the length picks the
 * layout, and the digits are packed into bytes. No state is kept between calls.
 */
#include "util/uuid.h"

#include <span>

#include "util/crypto.h"

namespace tallowmere {

namespace {

int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

bool is_hyphen_position(std::size_t i) { return i == 8 || i == 13 || i == 18 || i == 23; }

// Packs digits high half first: "a7" stores 0xA0, then 0xA7. `nibble` counts digits apart from the
// text index because hyphens are skipped; its limit of 32 keeps writes inside the array, and the
// final check refuses short input.
std::optional<UuidBytes> parse_digits(std::string_view text, bool hyphenated) {
  UuidBytes out{};
  std::size_t nibble = 0;
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (hyphenated && is_hyphen_position(i)) {
      if (text[i] != '-') return std::nullopt;
      continue;
    }
    const int v = hex_value(text[i]);
    if (v < 0 || nibble >= 32) return std::nullopt;
    out[nibble / 2] = static_cast<std::uint8_t>(out[nibble / 2] | (nibble % 2 == 0 ? v << 4 : v));
    ++nibble;
  }
  if (nibble != 32) return std::nullopt;
  return out;
}

// Only `text` is folded, so `prefix` must be given in lower case.
bool starts_with_ignoring_ascii_case(std::string_view text, std::string_view prefix) {
  if (text.size() < prefix.size()) return false;
  for (std::size_t i = 0; i < prefix.size(); ++i) {
    char c = text[i];
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    if (c != prefix[i]) return false;
  }
  return true;
}

}  // namespace

UuidBytes uuid_v4_bytes(Rng& rng) {
  UuidBytes bytes{};
  rng.fill(bytes);
  bytes[6] = static_cast<std::uint8_t>((bytes[6] & 0x0F) | 0x40);  // version 4
  bytes[8] = static_cast<std::uint8_t>((bytes[8] & 0x3F) | 0x80);  // RFC 4122 variant
  return bytes;
}

std::string uuid_to_string(const UuidBytes& uuid) {
  const std::string hex = to_hex(uuid);
  std::string out;
  out.reserve(36);
  for (std::size_t i = 0; i < hex.size(); ++i) {
    // These count hex digits, not output characters: 8, 12, 16 and 20 land at text offsets 8, 13,
    // 18 and 23.
    if (i == 8 || i == 12 || i == 16 || i == 20) out.push_back('-');
    out.push_back(hex[i]);
  }
  return out;
}

std::string uuid_v4(Rng& rng) { return uuid_to_string(uuid_v4_bytes(rng)); }

std::string uuid_v4_simple(Rng& rng) { return to_hex(uuid_v4_bytes(rng)); }

bool is_uuid(std::string_view text) { return text.size() == 36 && parse_digits(text, true).has_value(); }

std::optional<UuidBytes> parse_uuid(std::string_view text) {
  if (starts_with_ignoring_ascii_case(text, "urn:uuid:")) text.remove_prefix(9);
  else if (text.size() == 38 && text.front() == '{' && text.back() == '}') text = text.substr(1, 36);
  if (text.size() == 36) return parse_digits(text, true);
  if (text.size() == 32) return parse_digits(text, false);
  return std::nullopt;
}

}  // namespace tallowmere
