/*
 * Reads minisign keys and signatures and checks a payload against them with libsodium. Both
 * parsers go the same way: unwrap settles which accepted form the text has, lines_of cuts it into
 * lines, and the base64 lines are decoded and split at fixed offsets. The text overload of
 * verify_minisign parses both inputs and hands them to the struct overload, which needs two
 * Ed25519 checks to pass, one for the payload and one for the trusted comment. Failures come back
 * as error texts.
 */
#include "update/minisign.h"

#include <sodium.h>

#include <algorithm>
#include <cstring>
#include <vector>

#include "util/crypto.h"

namespace tallowmere::update {

namespace {

constexpr std::string_view k_untrusted = "untrusted comment:";
constexpr std::string_view k_trusted = "trusted comment: ";

std::string_view trim_line(std::string_view line) {
  while (!line.empty() && (line.back() == '\r' || line.back() == ' ' || line.back() == '\t')) line.remove_suffix(1);
  while (!line.empty() && (line.front() == ' ' || line.front() == '\t')) line.remove_prefix(1);
  return line;
}

// The views point into `text`, so its storage must outlive them; the parsers keep `whole` for that
// reason. Blank lines at the end are dropped, but one in the middle stays and counts towards the
// line total the parsers check.
std::vector<std::string_view> lines_of(std::string_view text) {
  std::vector<std::string_view> lines;
  while (!text.empty()) {
    const auto end = text.find('\n');
    lines.push_back(trim_line(text.substr(0, end)));
    if (end == std::string_view::npos) break;
    text.remove_prefix(end + 1);
  }
  while (!lines.empty() && lines.back().empty()) lines.pop_back();
  return lines;
}

// The text itself when it reads as a minisign file, else its base64 decoding
// when that does.
std::string unwrap(std::string_view text) {
  const std::string_view trimmed = trim_line(text);
  if (trimmed.find(k_untrusted) != std::string_view::npos || trimmed.find('\n') != std::string_view::npos) {
    return std::string(trimmed);
  }
  // A bare key line is valid base64 too, so decoding alone proves nothing: the result is used only
  // when it holds the comment marker.
  if (auto decoded = base64_decode(trimmed); decoded) {
    std::string inner(decoded->begin(), decoded->end());
    if (inner.find(k_untrusted) != std::string::npos) return inner;
  }
  return std::string(trimmed);
}

bool sodium_ready() {
  // sodium_init answers 1 when the library was already initialised, so only a negative value is a
  // failure. The static makes the call happen once, even with several threads.
  static const bool ready = sodium_init() >= 0;
  return ready;
}

}  // namespace

std::expected<MinisignPublicKey, std::string> parse_minisign_public_key(std::string_view text) {
  const std::string whole = unwrap(text);
  std::vector<std::string_view> lines = lines_of(whole);
  std::string_view line;
  if (lines.size() == 1) {
    line = lines[0];
  } else if (lines.size() == 2 && lines[0].starts_with(k_untrusted)) {
    line = lines[1];
  } else {
    return std::unexpected("public key: not a minisign public key");
  }
  auto bytes = base64_decode(line);
  if (!bytes) return std::unexpected("public key: " + bytes.error());
  // 42 bytes are 2 of algorithm tag, 8 of key id and 32 of key; the copies below rely on this
  // size.
  if (bytes->size() != 42 || (*bytes)[0] != 'E' || (*bytes)[1] != 'd') {
    return std::unexpected("public key: not an Ed25519 minisign key");
  }
  MinisignPublicKey key;
  std::copy_n(bytes->begin() + 2, 8, key.key_id.begin());
  std::copy_n(bytes->begin() + 10, 32, key.key.begin());
  return key;
}

std::expected<MinisignSignature, std::string> parse_minisign_signature(std::string_view text) {
  const std::string whole = unwrap(text);
  const std::vector<std::string_view> lines = lines_of(whole);
  if (lines.size() != 4 || !lines[0].starts_with(k_untrusted) || !lines[2].starts_with(k_trusted)) {
    return std::unexpected("signature: not a minisign signature");
  }
  auto sig = base64_decode(lines[1]);
  if (!sig) return std::unexpected("signature: " + sig.error());
  // 74 bytes are 2 of algorithm tag, 8 of key id and 64 of signature. The second tag letter picks
  // the form: 'd' signs the payload, 'D' its digest.
  if (sig->size() != 74 || (*sig)[0] != 'E' || ((*sig)[1] != 'd' && (*sig)[1] != 'D')) {
    return std::unexpected("signature: unsupported signature algorithm");
  }
  auto global = base64_decode(lines[3]);
  if (!global) return std::unexpected("signature: " + global.error());
  if (global->size() != 64) return std::unexpected("signature: malformed global signature");
  MinisignSignature out;
  out.prehashed = (*sig)[1] == 'D';
  std::copy_n(sig->begin() + 2, 8, out.key_id.begin());
  std::copy_n(sig->begin() + 10, 64, out.signature.begin());
  out.trusted_comment = std::string(lines[2].substr(k_trusted.size()));
  std::copy_n(global->begin(), 64, out.global_signature.begin());
  return out;
}

std::expected<void, std::string> verify_minisign(const MinisignPublicKey& key, const MinisignSignature& signature,
                                                 std::string_view payload) {
  if (!sodium_ready()) return std::unexpected("signature: libsodium unavailable");
  // The id is only a label that gives a clearer error; a matching one proves nothing until the
  // signatures below verify.
  if (key.key_id != signature.key_id) return std::unexpected("signature: made with another key");
  const auto* data = reinterpret_cast<const unsigned char*>(payload.data());
  int verified = -1;
  if (signature.prehashed) {
    // The digest must be the full 64 bytes and made without a key, as the signer made it, or no
    // prehashed signature would match.
    std::array<unsigned char, crypto_generichash_BYTES_MAX> digest{};
    crypto_generichash(digest.data(), digest.size(), data, payload.size(), nullptr, 0);
    verified = crypto_sign_verify_detached(signature.signature.data(), digest.data(), digest.size(), key.key.data());
  } else {
    verified = crypto_sign_verify_detached(signature.signature.data(), data, payload.size(), key.key.data());
  }
  if (verified != 0) return std::unexpected("signature: the payload does not match its signature");
  // The global signature covers the 64 signature bytes followed directly by the comment text, so
  // both the order and the exact comment bytes matter.
  std::vector<unsigned char> global(signature.signature.begin(), signature.signature.end());
  global.insert(global.end(), signature.trusted_comment.begin(), signature.trusted_comment.end());
  if (crypto_sign_verify_detached(signature.global_signature.data(), global.data(), global.size(), key.key.data()) !=
      0) {
    return std::unexpected("signature: the trusted comment does not match its signature");
  }
  return {};
}

std::expected<void, std::string> verify_minisign(std::string_view public_key, std::string_view signature,
                                                 std::string_view payload) {
  auto key = parse_minisign_public_key(public_key);
  if (!key) return std::unexpected(key.error());
  auto sig = parse_minisign_signature(signature);
  if (!sig) return std::unexpected(sig.error());
  return verify_minisign(*key, *sig, payload);
}

}  // namespace tallowmere::update
