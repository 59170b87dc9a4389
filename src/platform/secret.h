// Secrets on the user's machine: the key-value store of the session's
// tokens, the per-user protection of the file that mirrors it, and the
// source of legacy entries left by older versions.
#pragma once

#include <expected>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/error.h"

namespace tallowmere::platform {

// A text value under a text key. Every implementation may be used from any
// thread at the same time.
class SecretBackend {
 public:
  virtual ~SecretBackend() = default;
  virtual std::expected<std::optional<std::string>, PlatformError> get(std::string_view key) = 0;
  virtual std::expected<void, PlatformError> set(std::string_view key, std::string_view value) = 0;
  // Deleting an absent key succeeds.
  virtual std::expected<void, PlatformError> remove(std::string_view key) = 0;
};

// Seals bytes so that only the current user can open them again. On Linux a
// random 256-bit key kept in the Secret Service seals with XSalsa20-Poly1305.
// Errors are short texts of the underlying facility.
class DataProtector {
 public:
  virtual ~DataProtector() = default;
  virtual std::expected<std::string, std::string> protect(std::string_view plain) = 0;
  virtual std::expected<std::string, std::string> unprotect(std::string_view sealed) = 0;
};

// Entries of the credential store of older versions, only read and deleted.
class LegacyCredentials {
 public:
  virtual ~LegacyCredentials() = default;
  // The value stored under the user name, or nothing (also on any error).
  virtual std::optional<std::string> get(std::string_view user_name) = 0;
  // Failures are ignored by the caller.
  virtual void remove(std::string_view user_name) = 0;
};

// XSalsa20-Poly1305 with a random nonce: nonce || MAC || ciphertext. The
// key must be 32 bytes. Opening fails on a wrong key or altered bytes.
std::string seal_with_key(std::string_view key, std::string_view plain);
std::optional<std::string> open_with_key(std::string_view key, std::string_view sealed);
// 32 fresh random bytes.
std::string new_sealing_key();

// The user's keyring as the protector sees it: the place of the sealing key.
// A lookup or a store may ask the user to unlock the keyring.
class Keyring {
 public:
  virtual ~Keyring() = default;
  // The stored key text; nothing when none came back (there is none, or it
  // is locked and the user dismissed the unlock); an error when no keyring
  // answered.
  virtual std::expected<std::optional<std::string>, std::string> lookup() = 0;
  // Whether a key is stored at all, locked or not; unlocks nothing.
  virtual std::expected<bool, std::string> exists() = 0;
  virtual std::expected<void, std::string> store(std::string_view key_text) = 0;
};

// Seals with a random 256-bit key kept in `keyring` (base64). The keyring is
// asked once per run: after a failure (no keyring, an unlock dismissed) the
// protector fails at once for the rest of the run instead of asking again
// for every token, and posts the notice "session-not-kept" (util/notices.h)
// so the user learns that the sign-in will not survive a restart. A key that
// exists but did not come back is never replaced by a new one, which would
// leave the existing file unreadable.
std::shared_ptr<DataProtector> keyring_data_protector(std::shared_ptr<Keyring> keyring);

// The Secret Service protector of this user session (Linux).
std::shared_ptr<DataProtector> linux_data_protector();
// Linux has no credentials of older versions: always empty.
std::shared_ptr<LegacyCredentials> linux_legacy_credentials();

namespace sim {

// An in-memory store with scriptable failures.
class SimSecretBackend final : public SecretBackend {
 public:
  std::expected<std::optional<std::string>, PlatformError> get(std::string_view key) override;
  std::expected<void, PlatformError> set(std::string_view key, std::string_view value) override;
  std::expected<void, PlatformError> remove(std::string_view key) override;

  // The next get/set/remove fail with PlatformError::os(text) while set.
  void fail_get(std::optional<std::string> text);
  void fail_set(std::optional<std::string> text);
  void fail_remove(std::optional<std::string> text);
  std::map<std::string, std::string> entries() const;

 private:
  mutable std::mutex mutex_;
  std::map<std::string, std::string, std::less<>> entries_;
  std::optional<std::string> fail_get_, fail_set_, fail_remove_;
};

// Seals with a key held in memory. The Secret Service can be switched off
// (then protect and unprotect fail as they do when none answers).
class SimDataProtector final : public DataProtector {
 public:
  SimDataProtector();
  // Seals with `key` (32 bytes), so that another process given the same key
  // opens what this one sealed.
  explicit SimDataProtector(std::string key);
  std::expected<std::string, std::string> protect(std::string_view plain) override;
  std::expected<std::string, std::string> unprotect(std::string_view sealed) override;

  void set_available(bool available);
  // A new key: earlier files no longer open.
  void rotate_key();

 private:
  mutable std::mutex mutex_;
  std::string key_;
  bool available_ = true;
};

// Legacy credential entries for tests.
class SimLegacyCredentials final : public LegacyCredentials {
 public:
  std::optional<std::string> get(std::string_view user_name) override;
  void remove(std::string_view user_name) override;

  void put(std::string user_name, std::string value);
  std::map<std::string, std::string> entries() const;
  std::vector<std::string> removed() const;  // every remove call, in order

 private:
  mutable std::mutex mutex_;
  std::map<std::string, std::string, std::less<>> entries_;
  std::vector<std::string> removed_;
};

}  // namespace sim

}  // namespace tallowmere::platform
