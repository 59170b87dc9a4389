/*
 * Seals byte strings with libsodium's secretbox and keeps the sealing key in the user's keyring.
 * Sealed data carries its own nonce, so opening it needs nothing but the key. The protector gets
 * its key through key_locked on first use, creates one only when sealing, and then works from a
 * cached copy. A failure that goes through fail is remembered too, and later calls get the same
 * error without another request to the keyring.
 */
#include <cstdlib>
#include <cstring>
#include <mutex>

#include <sodium.h>

#include "platform/secret.h"
#include "util/log.h"
#include "util/notices.h"

namespace tallowmere::platform {

namespace {

void ensure_sodium() {
  // sodium_init is idempotent and thread-safe; it fails only without a
  // random source, which leaves nothing safe to do.
  if (sodium_init() < 0) std::abort();
}

const unsigned char* bytes(std::string_view s) { return reinterpret_cast<const unsigned char*>(s.data()); }

}  // namespace

// The result is raw random bytes and may contain zeros, so it must travel with its length and
// never as a C string.
std::string new_sealing_key() {
  ensure_sodium();
  std::string key(crypto_secretbox_KEYBYTES, '\0');
  randombytes_buf(key.data(), key.size());
  return key;
}

// Lays out nonce, tag and ciphertext in one buffer: with a 24-byte nonce and a 16-byte tag, 5
// plain bytes become 45. Each call draws a fresh nonce, because reusing one under the same key
// would break the cipher's secrecy.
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
  // Without this check the subtraction below would wrap round on short input. Exactly 40 bytes
  // pass and can open to an empty string.
  if (sealed.size() < crypto_secretbox_NONCEBYTES + crypto_secretbox_MACBYTES) return std::nullopt;
  std::string out(sealed.size() - crypto_secretbox_NONCEBYTES - crypto_secretbox_MACBYTES, '\0');
  const auto* nonce = bytes(sealed);
  // The tag is verified first, so a wrong key or a changed byte gives nullopt rather than damaged
  // text.
  if (crypto_secretbox_open_easy(reinterpret_cast<unsigned char*>(out.data()), nonce + crypto_secretbox_NONCEBYTES,
                                 sealed.size() - crypto_secretbox_NONCEBYTES, nonce, bytes(key)) != 0) {
    return std::nullopt;
  }
  return out;
}

namespace {

constexpr std::string_view k_not_kept_id = "session-not-kept";

class KeyringProtector final : public DataProtector {
 public:
  explicit KeyringProtector(std::shared_ptr<Keyring> keyring) : keyring_(std::move(keyring)) {}

  std::expected<std::string, std::string> protect(std::string_view plain) override {
    // Held across the keyring calls as well, so two first callers cannot each create and store a
    // key.
    std::lock_guard lock(mutex_);
    auto key = key_locked(/*create=*/true);
    if (!key) return std::unexpected(std::move(key.error()));
    return seal_with_key(*key, plain);
  }

  std::expected<std::string, std::string> unprotect(std::string_view sealed) override {
    std::lock_guard lock(mutex_);
    auto key = key_locked(/*create=*/false);
    if (!key) return std::unexpected(std::move(key.error()));
    auto plain = open_with_key(*key, sealed);
    if (!plain) return std::unexpected(std::string("the file was not sealed with this user's key"));
    return std::move(*plain);
  }

 private:
  // Call with mutex_ held: it reads and writes key_ and failure_. An empty key_ means that no key
  // has been loaded yet.
  std::expected<std::string, std::string> key_locked(bool create) {
    if (!key_.empty()) return key_;
    if (failure_) return std::unexpected(*failure_);
    auto stored = keyring_->lookup();
    if (!stored) return fail("Secret Service unavailable: " + stored.error(), k_no_keyring_text);
    if (*stored) {
      std::string key(crypto_secretbox_KEYBYTES, '\0');
      std::size_t len = 0;
      // No characters are skipped and no end pointer is passed, so trailing text fails the
      // decoding; the length test rejects a key that is too short.
      const bool decoded = sodium_base642bin(bytes_of(key), key.size(), (*stored)->data(), (*stored)->size(), nullptr,
                                             &len, nullptr, sodium_base64_VARIANT_ORIGINAL) == 0 &&
                           len == key.size();
      sodium_memzero((*stored)->data(), (*stored)->size());
      // This does not go through fail, so the next call looks the key up again.
      if (!decoded) return std::unexpected(std::string("the key in the Secret Service is malformed"));
      key_ = std::move(key);
      return key_;
    }
    // Nothing came back. A key that exists all the same sits in a keyring
    // the user left locked: a new key would orphan the file it opens.
    auto exists = keyring_->exists();
    if (exists && *exists) return fail("the keyring is locked", k_locked_text);
    // Not remembered either, so a later protect can still create the key.
    if (!create) return std::unexpected(std::string("no key in the Secret Service"));

    std::string key = new_sealing_key();
    // The encoded length counts a terminating zero: a 32-byte key needs 45 bytes, and the resize
    // below leaves 44 characters to store.
    std::string encoded(sodium_base64_ENCODED_LEN(key.size(), sodium_base64_VARIANT_ORIGINAL), '\0');
    sodium_bin2base64(encoded.data(), encoded.size(), bytes(key), key.size(), sodium_base64_VARIANT_ORIGINAL);
    encoded.resize(std::strlen(encoded.c_str()));
    auto stored_new = keyring_->store(encoded);
    sodium_memzero(encoded.data(), encoded.size());
    if (!stored_new) return fail("Secret Service unavailable: " + stored_new.error(), k_no_keyring_text);
    // Cached only once the keyring holds it; otherwise data could be sealed with a key that is
    // lost when the process ends.
    key_ = std::move(key);
    return key_;
  }

  // One failure per run: the keyring is not asked again (no second unlock
  // prompt), and the user hears once what it means for their session.
  std::unexpected<std::string> fail(std::string error, std::string_view notice) {
    log::warn("auth", "secret store: no usable keyring — the session is kept in memory only", {{"error", error}});
    failure_ = error;
    notices::post(k_not_kept_id, notice);
    return std::unexpected(std::move(error));
  }

  static unsigned char* bytes_of(std::string& s) { return reinterpret_cast<unsigned char*>(s.data()); }

  static constexpr std::string_view k_no_keyring_text =
      "No keyring is available on this desktop, so your sign-in is kept only until Kelu quits. "
      "You will need to sign in again after a restart.";
  static constexpr std::string_view k_locked_text =
      "The keyring stayed locked, so your sign-in is kept only until Kelu quits. "
      "Unlock the keyring at the next start to stay signed in.";

  std::shared_ptr<Keyring> keyring_;
  std::mutex mutex_;
  std::string key_;
  std::optional<std::string> failure_;
};

}  // namespace

std::shared_ptr<DataProtector> keyring_data_protector(std::shared_ptr<Keyring> keyring) {
  return std::make_shared<KeyringProtector>(std::move(keyring));
}

}  // namespace tallowmere::platform
