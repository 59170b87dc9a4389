// The per-user protection of secrets.bin on Linux: a random 256-bit key kept
// in the user's Secret Service (the login keyring), never on disk next to
// the file it opens. Without a Secret Service nothing can be sealed, and the
// caller keeps the session in memory only.
#include <atomic>
#include <mutex>

#include <libsecret/secret.h>
#include <sodium.h>

#include "platform/secret.h"
#include "util/log.h"

namespace tallowmere::platform {

namespace {

const SecretSchema* key_schema() {
  static const SecretSchema schema = {
      "ai.tallowmere.app.SecretsKey",
      SECRET_SCHEMA_NONE,
      {
          {"file", SECRET_SCHEMA_ATTRIBUTE_STRING},
          {nullptr, SECRET_SCHEMA_ATTRIBUTE_STRING},
      },
      0, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr};
  return &schema;
}

constexpr const char* k_file_attribute = "secrets.bin";

std::string take_error(GError* error) {
  std::string text = error != nullptr && error->message != nullptr ? error->message : "unknown error";
  if (error != nullptr) g_error_free(error);
  return text;
}

class SecretServiceProtector final : public DataProtector {
 public:
  std::expected<std::string, std::string> protect(std::string_view plain) override {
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
  // The key, from memory or the Secret Service; created there when asked
  // and none exists yet.
  std::expected<std::string, std::string> key_locked(bool create) {
    if (!key_.empty()) return key_;
    GError* error = nullptr;
    gchar* stored = secret_password_lookup_sync(key_schema(), nullptr, &error, "file", k_file_attribute, nullptr);
    if (error != nullptr) return unavailable(take_error(error));
    if (stored != nullptr) {
      std::string encoded(stored);
      secret_password_free(stored);
      std::string key(crypto_secretbox_KEYBYTES, '\0');
      std::size_t len = 0;
      if (sodium_base642bin(reinterpret_cast<unsigned char*>(key.data()), key.size(), encoded.data(), encoded.size(),
                            nullptr, &len, nullptr, sodium_base64_VARIANT_ORIGINAL) != 0 ||
          len != key.size()) {
        sodium_memzero(encoded.data(), encoded.size());
        return std::unexpected(std::string("the key in the Secret Service is malformed"));
      }
      sodium_memzero(encoded.data(), encoded.size());
      key_ = std::move(key);
      return key_;
    }
    if (!create) return std::unexpected(std::string("no key in the Secret Service"));

    std::string key = new_sealing_key();
    std::string encoded(sodium_base64_ENCODED_LEN(key.size(), sodium_base64_VARIANT_ORIGINAL), '\0');
    sodium_bin2base64(encoded.data(), encoded.size(), reinterpret_cast<const unsigned char*>(key.data()), key.size(),
                      sodium_base64_VARIANT_ORIGINAL);
    const bool ok = secret_password_store_sync(key_schema(), SECRET_COLLECTION_DEFAULT, "Tallowmere secrets key",
                                               encoded.c_str(), nullptr, &error, "file", k_file_attribute, nullptr);
    sodium_memzero(encoded.data(), encoded.size());
    if (!ok || error != nullptr) return unavailable(take_error(error));
    key_ = std::move(key);
    return key_;
  }

  std::expected<std::string, std::string> unavailable(std::string detail) {
    if (!logged_unavailable_.exchange(true)) {
      log::warn("auth", "secret store: no Secret Service answered — the session is kept in memory only",
                {{"error", detail}});
    }
    return std::unexpected("Secret Service unavailable: " + detail);
  }

  std::mutex mutex_;
  std::string key_;
  std::atomic<bool> logged_unavailable_{false};
};

class NoLegacyCredentials final : public LegacyCredentials {
 public:
  std::optional<std::string> get(std::string_view) override { return std::nullopt; }
  void remove(std::string_view) override {}
};

}  // namespace

std::shared_ptr<DataProtector> linux_data_protector() {
  static const std::shared_ptr<DataProtector> protector = std::make_shared<SecretServiceProtector>();
  return protector;
}

std::shared_ptr<LegacyCredentials> linux_legacy_credentials() {
  static const std::shared_ptr<LegacyCredentials> none = std::make_shared<NoLegacyCredentials>();
  return none;
}

}  // namespace tallowmere::platform
