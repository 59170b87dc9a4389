// Hashing and base64. Digests come from OpenSSL; the base64 codecs are our
// own so that their strictness (canonical padding, no stray trailing bits)
// and their error texts are under our control.
#pragma once

#include <array>
#include <cstdint>
#include <expected>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace tallowmere {

using Sha256Digest = std::array<std::uint8_t, 32>;

Sha256Digest sha256(std::span<const std::uint8_t> data);
Sha256Digest sha256(std::string_view data);

// Incremental SHA-256 for data that arrives in pieces (downloads).
class Sha256 {
 public:
  Sha256();
  ~Sha256();
  Sha256(Sha256&&) noexcept;
  Sha256& operator=(Sha256&&) noexcept;
  void update(std::span<const std::uint8_t> data);
  void update(std::string_view data);
  // Returns the digest and starts over.
  Sha256Digest finish();

 private:
  struct State;
  std::unique_ptr<State> state_;
};

// Lower-case hexadecimal, two digits per byte.
std::string to_hex(std::span<const std::uint8_t> bytes);

// Base64 (RFC 4648). The standard alphabet uses "+" and "/" and is padded
// with "="; the URL alphabet uses "-" and "_" and is written unpadded.
std::string base64_encode(std::span<const std::uint8_t> bytes);
std::string base64_encode(std::string_view bytes);
std::string base64url_encode(std::span<const std::uint8_t> bytes);
std::string base64url_encode(std::string_view bytes);
// The length of the standard, padded text of `bytes` bytes; and that text
// appended to `out` (in place: reserve the room first and nothing moves).
std::size_t base64_encoded_size(std::size_t bytes);
void append_base64(std::string& out, std::string_view bytes);

enum class Base64Padding {
  Required,   // canonical "=" padding must be present
  Forbidden,  // no "=" at all
  Optional,   // either none or the canonical amount
};

// Decoding is strict: any byte outside the alphabet (white space included),
// misplaced or wrong padding, an impossible length and non-zero bits left
// over in the last symbol are refused. The error texts are
//   "Invalid symbol {byte}, offset {index}."
//   "Invalid input length: {number of symbols}"
//   "Invalid last symbol {byte}, offset {index}."
//   "Invalid padding"
// with bytes as decimal values and offsets counted in the given text.
std::expected<std::vector<std::uint8_t>, std::string> base64_decode(
    std::string_view text, Base64Padding padding = Base64Padding::Required);
std::expected<std::vector<std::uint8_t>, std::string> base64url_decode(
    std::string_view text, Base64Padding padding = Base64Padding::Optional);

}  // namespace tallowmere
