#include <cstdlib>

#include <sodium.h>

#include "platform/secret.h"

namespace tallowmere::platform {

namespace {

void ensure_sodium() {
  // sodium_init is idempotent and thread-safe; it fails only without a
  // random source, which leaves nothing safe to do.
  if (sodium_init() < 0) std::abort();
}

const unsigned char* bytes(std::string_view s) { return reinterpret_cast<const unsigned char*>(s.data()); }

}  // namespace

std::string new_sealing_key() {
  ensure_sodium();
  std::string key(crypto_secretbox_KEYBYTES, '\0');
  randombytes_buf(key.data(), key.size());
  return key;
}

std::string seal_with_key(std::string_view key, std::string_view plain) {
  ensure_sodium();
  if (key.size() != crypto_secretbox_KEYBYTES) std::abort();  // a broken invariant of ours
  std::string out(crypto_secretbox_NONCEBYTES + crypto_secretbox_MACBYTES + plain.size(), '\0');
  auto* nonce = reinterpret_cast<unsigned char*>(out.data());
  randombytes_buf(nonce, crypto_secretbox_NONCEBYTES);
  crypto_secretbox_easy(nonce + crypto_secretbox_NONCEBYTES, bytes(plain), plain.size(), nonce, bytes(key));
  return out;
}

std::optional<std::string> open_with_key(std::string_view key, std::string_view sealed) {
  ensure_sodium();
  if (key.size() != crypto_secretbox_KEYBYTES) return std::nullopt;
  if (sealed.size() < crypto_secretbox_NONCEBYTES + crypto_secretbox_MACBYTES) return std::nullopt;
  std::string out(sealed.size() - crypto_secretbox_NONCEBYTES - crypto_secretbox_MACBYTES, '\0');
  const auto* nonce = bytes(sealed);
  if (crypto_secretbox_open_easy(reinterpret_cast<unsigned char*>(out.data()), nonce + crypto_secretbox_NONCEBYTES,
                                 sealed.size() - crypto_secretbox_NONCEBYTES, nonce, bytes(key)) != 0) {
    return std::nullopt;
  }
  return out;
}

}  // namespace tallowmere::platform
