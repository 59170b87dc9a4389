/*
 * Provides SHA-256 digests, hex text and the two base64 alphabets. Digests go through a table of
 * libcrypto functions that crypto() fills on first use, and a digest that cannot be made aborts
 * the process instead of returning an error. The base64 code needs no library: the encoders share
 * encode_to, which writes into room sized by encoded_size, and both decoders share decode, which
 * differs only by lookup table and padding rule and reports bad input as an error text.
 */
#include "util/crypto.h"

#include <atomic>
#include <cstdlib>
#include <string>
#include <tuple>

#include <fmt/format.h>
#include <openssl/evp.h>

#include "util/on_demand.h"

namespace tallowmere {

namespace {

// libcrypto is opened the first time a digest is needed instead of at exec:
// binding its symbols cost every start of the program ~6 ms before main, and
// no start needs a digest before the window is up.
constexpr const char* k_crypto_soname = "libcrypto.so.3";

// decltype takes the signatures from OpenSSL's header without using the functions, so the table
// adds no link-time reference to libcrypto.
struct Crypto {
  decltype(&::EVP_MD_CTX_new) md_ctx_new = nullptr;
  decltype(&::EVP_MD_CTX_free) md_ctx_free = nullptr;
  decltype(&::EVP_DigestInit_ex) digest_init = nullptr;
  decltype(&::EVP_DigestUpdate) digest_update = nullptr;
  decltype(&::EVP_DigestFinal_ex) digest_final = nullptr;
  decltype(&::EVP_Digest) digest = nullptr;
  decltype(&::EVP_sha256) sha256 = nullptr;
  bool ok = false;
  std::string failure;
};

Crypto open_crypto() {
  Crypto c;
  std::tie(c.ok, c.failure) = on_demand::open_for_good(k_crypto_soname, [&](void* library) {
    using on_demand::bind;
    // The && chain stops at the first symbol that cannot be bound, and the pointers after it stay
    // null.
    return bind(library, "EVP_MD_CTX_new", c.md_ctx_new) && bind(library, "EVP_MD_CTX_free", c.md_ctx_free) &&
           bind(library, "EVP_DigestInit_ex", c.digest_init) && bind(library, "EVP_DigestUpdate", c.digest_update) &&
           bind(library, "EVP_DigestFinal_ex", c.digest_final) && bind(library, "EVP_Digest", c.digest) &&
           bind(library, "EVP_sha256", c.sha256);
  });
  return c;
}

// Without libcrypto no digest can be made, and every caller relies on one
// (sign-in, uploads, downloads): the installation is broken.
const Crypto& crypto() {
  // The static opens the library once, even when several threads arrive together, and a failure is
  // kept rather than retried. Callers may use the pointers unchecked, because the abort below
  // stops a table that is not ok from being returned.
  static const Crypto c = open_crypto();
  static std::atomic<bool> reported{false};
  on_demand::report_unopened_once(reported, c.ok, "libcrypto could not be opened; no digests", k_crypto_soname,
                                  c.failure);
  if (!c.ok) std::abort();
  return c;
}

// OpenSSL can only fail here on allocation failure or a broken library.
void check(int ok) {
  if (ok != 1) std::abort();
}

std::span<const std::uint8_t> as_bytes(std::string_view text) {
  return {reinterpret_cast<const std::uint8_t*>(text.data()), text.size()};
}

}  // namespace

// Owns one OpenSSL context, which is ready to take data as soon as the constructor returns.
struct Sha256::State {
  EVP_MD_CTX* context = nullptr;
  State() {
    const Crypto& c = crypto();
    context = c.md_ctx_new();
    if (context == nullptr) std::abort();
    check(c.digest_init(context, c.sha256(), nullptr));
  }
  ~State() { crypto().md_ctx_free(context); }
};

Sha256::Sha256() : state_(std::make_unique<State>()) {}
// Defined here, where State is complete, since unique_ptr needs the full type to delete it.
Sha256::~Sha256() = default;
Sha256::Sha256(Sha256&&) noexcept = default;
Sha256& Sha256::operator=(Sha256&&) noexcept = default;

void Sha256::update(std::span<const std::uint8_t> data) {
  // A moved-from object has no state; it gets a new one here and starts again as an empty hash.
  if (!state_) state_ = std::make_unique<State>();
  // An empty span may carry a null pointer, and it adds nothing to the digest, so the library is
  // not called for it.
  if (!data.empty()) check(crypto().digest_update(state_->context, data.data(), data.size()));
}

void Sha256::update(std::string_view data) { update(as_bytes(data)); }

Sha256Digest Sha256::finish() {
  if (!state_) state_ = std::make_unique<State>();
  Sha256Digest digest{};
  unsigned int length = 0;
  const Crypto& c = crypto();
  check(c.digest_final(state_->context, digest.data(), &length));
  if (length != digest.size()) std::abort();
  // A finalised context takes no more data until it is initialised again. Doing that now lets the
  // same object hash a new message straight away.
  check(c.digest_init(state_->context, c.sha256(), nullptr));
  return digest;
}

Sha256Digest sha256(std::span<const std::uint8_t> data) {
  Sha256Digest digest{};
  unsigned int length = 0;
  const Crypto& c = crypto();
  check(c.digest(data.data(), data.size(), digest.data(), &length, c.sha256(), nullptr));
  if (length != digest.size()) std::abort();
  return digest;
}

Sha256Digest sha256(std::string_view data) { return sha256(as_bytes(data)); }

std::string to_hex(std::span<const std::uint8_t> bytes) {
  static constexpr char k_digits[] = "0123456789abcdef";
  std::string out;
  out.reserve(bytes.size() * 2);
  for (std::uint8_t b : bytes) {
    // High half first, in lower case: 0x4D becomes "4d".
    out.push_back(k_digits[b >> 4]);
    out.push_back(k_digits[b & 0x0F]);
  }
  return out;
}

namespace {

constexpr std::string_view k_standard =
    "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
constexpr std::string_view k_url =
    "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";

// Padded output rounds up to whole groups of four; unpadded output needs 2 characters for one byte
// left over and 3 for two. Four bytes take 8 characters with padding and 6 without.
std::size_t encoded_size(std::size_t n, bool pad) {
  if (pad) return (n + 2) / 3 * 4;
  return n / 3 * 4 + (n % 3 == 0 ? 0 : n % 3 + 1);
}

// Writes exactly encoded_size(in.size(), pad) characters at `out`: into
// room made beforehand, so a megabyte frame costs no growth and no check per
// character.
void encode_to(char* out, std::span<const std::uint8_t> in, std::string_view alphabet, bool pad) {
  const char* a = alphabet.data();
  std::size_t i = 0;
  for (; i + 3 <= in.size(); i += 3) {
    // Three bytes form one 24-bit number that is cut into four 6-bit indexes: "Man" is 0x4D616E,
    // giving 19, 22, 5 and 46, so "TWFu".
    const std::uint32_t v = (std::uint32_t{in[i]} << 16) | (std::uint32_t{in[i + 1]} << 8) | in[i + 2];
    out[0] = a[(v >> 18) & 63];
    out[1] = a[(v >> 12) & 63];
    out[2] = a[(v >> 6) & 63];
    out[3] = a[v & 63];
    out += 4;
  }
  const std::size_t rest = in.size() - i;
  if (rest == 1) {
    // A single byte fills one symbol and two bits of the next, and the other four bits stay zero:
    // "M" becomes "TQ", or "TQ==" with padding.
    const std::uint32_t v = std::uint32_t{in[i]} << 16;
    *out++ = a[(v >> 18) & 63];
    *out++ = a[(v >> 12) & 63];
    if (pad) {
      *out++ = '=';
      *out++ = '=';
    }
  } else if (rest == 2) {
    const std::uint32_t v = (std::uint32_t{in[i]} << 16) | (std::uint32_t{in[i + 1]} << 8);
    *out++ = a[(v >> 18) & 63];
    *out++ = a[(v >> 12) & 63];
    *out++ = a[(v >> 6) & 63];
    if (pad) *out++ = '=';
  }
}

void append_encoded(std::string& out, std::span<const std::uint8_t> in, std::string_view alphabet, bool pad) {
  const std::size_t at = out.size();
  // The resize may move the buffer, so `in` must not view into `out`, and the write pointer is
  // taken only afterwards.
  out.resize(at + encoded_size(in.size(), pad));
  encode_to(out.data() + at, in, alphabet, pad);
}

std::string encode(std::span<const std::uint8_t> in, std::string_view alphabet, bool pad) {
  std::string out;
  append_encoded(out, in, alphabet, pad);
  return out;
}

using DecodeTable = std::array<std::int8_t, 256>;

constexpr DecodeTable make_table(std::string_view alphabet) {
  DecodeTable table{};
  // -1 marks a byte outside the alphabet. '=' is one of them, so decode meets it as a non-symbol
  // and handles it apart.
  for (auto& entry : table) entry = -1;
  for (std::size_t i = 0; i < alphabet.size(); ++i) {
    table[static_cast<unsigned char>(alphabet[i])] = static_cast<std::int8_t>(i);
  }
  return table;
}

constexpr DecodeTable k_standard_table = make_table(k_standard);
constexpr DecodeTable k_url_table = make_table(k_url);

std::expected<std::vector<std::uint8_t>, std::string> decode(std::string_view text,
                                                             const DecodeTable& table,
                                                             Base64Padding padding) {
  // The symbols end where padding starts; after it only more padding may follow.
  std::size_t symbols = text.size();
  for (std::size_t i = 0; i < text.size(); ++i) {
    const auto byte = static_cast<unsigned char>(text[i]);
    if (table[byte] >= 0) continue;
    if (byte == '=') {
      symbols = i;
      for (std::size_t j = i + 1; j < text.size(); ++j) {
        // The offset reported is that of the first '=', not of the character after it: "TQ=a"
        // names offset 2.
        if (text[j] != '=') return std::unexpected(fmt::format("Invalid symbol {}, offset {}.", int{'='}, i));
      }
      break;
    }
    return std::unexpected(fmt::format("Invalid symbol {}, offset {}.", int{byte}, i));
  }
  // One symbol left over holds only 6 bits, too few for a byte, so no encoder produces such a
  // length.
  if (symbols % 4 == 1) return std::unexpected(fmt::format("Invalid input length: {}", symbols));

  const std::size_t pads = text.size() - symbols;
  // The outer % 4 turns a full last group into 0 instead of 4. "TQ" has 2 symbols and needs 2
  // pads, while "TWFu" needs none.
  const std::size_t needed = (4 - symbols % 4) % 4;
  const bool canonical = pads == needed;
  switch (padding) {
    case Base64Padding::Required:
      if (!canonical) return std::unexpected(std::string("Invalid padding"));
      break;
    case Base64Padding::Forbidden:
      if (pads != 0) return std::unexpected(std::string("Invalid padding"));
      break;
    case Base64Padding::Optional:
      // Padding may be left out altogether here, but if present it must be complete: "TQ" and
      // "TQ==" pass, "TQ=" does not.
      if (pads != 0 && !canonical) return std::unexpected(std::string("Invalid padding"));
      break;
  }

  std::vector<std::uint8_t> out;
  // The most that can come out: three bytes for each full group and up to two from a partial one.
  out.reserve(symbols / 4 * 3 + 2);
  std::uint32_t acc = 0;
  int bits = 0;
  for (std::size_t i = 0; i < symbols; ++i) {
    acc = (acc << 6) | static_cast<std::uint32_t>(table[static_cast<unsigned char>(text[i])]);
    bits += 6;
    if (bits >= 8) {
      bits -= 8;
      out.push_back(static_cast<std::uint8_t>(acc >> bits));
      // Keeps only the bits not yet written, so `acc` stays small however long the text is. For
      // "TQ" it reaches 1232 with 12 bits, gives out 77 ("M") and keeps four zero bits; "TR" would
      // keep a 1 and be refused below.
      acc &= (1u << bits) - 1;
    }
  }
  // Two or four bits of the last symbol carry no data; a canonical encoder
  // leaves them zero, so anything else is a different (corrupt) text.
  if (bits > 0 && acc != 0) {
    // Leftover bits mean at least one symbol was read, so this cannot wrap below zero.
    const std::size_t last = symbols - 1;
    return std::unexpected(fmt::format("Invalid last symbol {}, offset {}.",
                                       int{static_cast<unsigned char>(text[last])}, last));
  }
  return out;
}

}  // namespace

std::string base64_encode(std::span<const std::uint8_t> bytes) { return encode(bytes, k_standard, true); }
std::string base64_encode(std::string_view bytes) { return base64_encode(as_bytes(bytes)); }
std::string base64url_encode(std::span<const std::uint8_t> bytes) { return encode(bytes, k_url, false); }
std::string base64url_encode(std::string_view bytes) { return base64url_encode(as_bytes(bytes)); }
// Matches the length of base64_encode's padded result, so a caller can reserve room before
// append_base64.
std::size_t base64_encoded_size(std::size_t bytes) { return encoded_size(bytes, true); }
void append_base64(std::string& out, std::string_view bytes) { append_encoded(out, as_bytes(bytes), k_standard, true); }

std::expected<std::vector<std::uint8_t>, std::string> base64_decode(std::string_view text,
                                                                    Base64Padding padding) {
  return decode(text, k_standard_table, padding);
}

std::expected<std::vector<std::uint8_t>, std::string> base64url_decode(std::string_view text,
                                                                       Base64Padding padding) {
  return decode(text, k_url_table, padding);
}

}  // namespace tallowmere
