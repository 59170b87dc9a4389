// Verification of minisign signatures (Ed25519): the legacy form, signed
// over the payload itself ("Ed"), and the prehashed form, signed over the
// payload's BLAKE2b-512 digest ("ED"). The trusted comment is covered by
// the global signature and checked too, so it cannot be swapped.
#pragma once

#include <array>
#include <cstdint>
#include <expected>
#include <string>
#include <string_view>

namespace tallowmere::update {

struct MinisignPublicKey {
  std::array<std::uint8_t, 8> key_id{};
  std::array<std::uint8_t, 32> key{};
};

// Reads a public key given as its base64 line, as the whole ".pub" file, or
// as the base64 of the whole file.
std::expected<MinisignPublicKey, std::string> parse_minisign_public_key(std::string_view text);

struct MinisignSignature {
  bool prehashed = false;
  std::array<std::uint8_t, 8> key_id{};
  std::array<std::uint8_t, 64> signature{};
  std::string trusted_comment;
  std::array<std::uint8_t, 64> global_signature{};
};

// Reads a ".minisig" file's text (or the base64 of it).
std::expected<MinisignSignature, std::string> parse_minisign_signature(std::string_view text);

// Checks the payload and the trusted comment against the key. The error
// says what did not match.
std::expected<void, std::string> verify_minisign(const MinisignPublicKey& key, const MinisignSignature& signature,
                                                 std::string_view payload);

// Both steps from texts.
std::expected<void, std::string> verify_minisign(std::string_view public_key, std::string_view signature,
                                                 std::string_view payload);

}  // namespace tallowmere::update
