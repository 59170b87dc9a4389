// The per-user protection of secrets.bin on Linux: a random 256-bit key kept
// in the user's Secret Service (the login keyring), never on disk next to
// the file it opens. Without a Secret Service nothing can be sealed, and the
// caller keeps the session in memory only.
#include <libsecret/secret.h>
#include <sodium.h>

#include "platform/secret.h"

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

class SecretServiceKeyring final : public Keyring {
 public:
  std::expected<std::optional<std::string>, std::string> lookup() override {
    GError* error = nullptr;
    // Unlocks the item's collection when it is locked: the unlock prompt.
    gchar* stored = secret_password_lookup_sync(key_schema(), nullptr, &error, "file", k_file_attribute, nullptr);
    if (error != nullptr) return std::unexpected(take_error(error));
    if (stored == nullptr) return std::optional<std::string>();
    std::string text(stored);
    secret_password_free(stored);  // clears the memory it frees
    return std::optional<std::string>(std::move(text));
  }

  std::expected<bool, std::string> exists() override {
    GError* error = nullptr;
    GList* items = secret_password_search_sync(key_schema(), SECRET_SEARCH_ALL, nullptr, &error, "file",
                                               k_file_attribute, nullptr);
    if (error != nullptr) return std::unexpected(take_error(error));
    const bool any = items != nullptr;
    g_list_free_full(items, g_object_unref);
    return any;
  }

  std::expected<void, std::string> store(std::string_view key_text) override {
    GError* error = nullptr;
    std::string text(key_text);
    const bool ok = secret_password_store_sync(key_schema(), SECRET_COLLECTION_DEFAULT, "Tallowmere secrets key",
                                               text.c_str(), nullptr, &error, "file", k_file_attribute, nullptr);
    sodium_memzero(text.data(), text.size());
    if (!ok || error != nullptr) return std::unexpected(take_error(error));
    return {};
  }
};

class NoLegacyCredentials final : public LegacyCredentials {
 public:
  std::optional<std::string> get(std::string_view) override { return std::nullopt; }
  void remove(std::string_view) override {}
};

}  // namespace

std::shared_ptr<DataProtector> linux_data_protector() {
  static const std::shared_ptr<DataProtector> protector =
      keyring_data_protector(std::make_shared<SecretServiceKeyring>());
  return protector;
}

std::shared_ptr<LegacyCredentials> linux_legacy_credentials() {
  static const std::shared_ptr<LegacyCredentials> none = std::make_shared<NoLegacyCredentials>();
  return none;
}

}  // namespace tallowmere::platform
