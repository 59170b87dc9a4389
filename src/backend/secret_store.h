// The secret store: the session's token slots kept in memory and mirrored,
// whole and sealed for the current user, in "secrets.bin"; the scoping of
// every key by the OAuth client id; and the one-time adoption of tokens left
// by older versions.
#pragma once

#include <array>
#include <expected>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "platform/secret.h"

namespace tallowmere::backend {

class BackendClient;

using SecretMap = std::map<std::string, std::string>;

// The slots older versions kept, in the order they are processed.
inline constexpr std::array<std::string_view, 6> k_legacy_slot_names = {
    "access_token", "id_token", "refresh_token", "expires_at", "connection_host", "account_id"};

// <app dir>/secrets.bin, or "APPDATA not set" when the roaming folder cannot
// be resolved.
std::expected<std::filesystem::path, std::string> secrets_path();

// One JSON object of strings, nothing but white space after it.
std::expected<SecretMap, std::string> parse_secret_map(std::string_view bytes);

// The in-memory map behind secrets.bin. All FileSecretStores over one
// SecretFile see the same data; the program has one (process_secret_file).
// The map is loaded on first use and never reloaded; every operation holds
// the one lock from start to end, the file write included.
class SecretFile {
 public:
  struct Options {
    std::function<std::expected<std::filesystem::path, std::string>()> path = &secrets_path;
    std::shared_ptr<platform::DataProtector> protector;
    std::shared_ptr<platform::LegacyCredentials> legacy;
  };
  explicit SecretFile(Options options);

  std::optional<std::string> get(std::string_view key);
  std::expected<void, std::string> set(std::string_view key, std::string_view value);
  std::expected<void, std::string> remove(std::string_view key);

 private:
  void load_locked();
  SecretMap migrate_legacy_credentials_locked();
  std::expected<void, std::string> save_locked();
  void remove_legacy_credentials();

  Options options_;
  std::mutex mutex_;
  std::optional<SecretMap> map_;
  // Legacy credentials whose migrated values have not reached the file yet.
  bool legacy_cleanup_pending_ = false;
};

// The program's one SecretFile: secrets.bin sealed through the Secret
// Service, no legacy credentials.
std::shared_ptr<SecretFile> process_secret_file();

// The file-backed store (the platform's secret object). get never fails;
// set and remove report a failed file write, keeping the change in memory.
class FileSecretStore final : public platform::SecretBackend {
 public:
  explicit FileSecretStore(std::shared_ptr<SecretFile> file = process_secret_file());
  std::expected<std::optional<std::string>, platform::PlatformError> get(std::string_view key) override;
  std::expected<void, platform::PlatformError> set(std::string_view key, std::string_view value) override;
  std::expected<void, platform::PlatformError> remove(std::string_view key) override;

 private:
  std::shared_ptr<SecretFile> file_;
};

// "{scope}/{key}", or the key alone for an empty scope.
std::string scoped_key(std::string_view scope, std::string_view key);

// Files every key under the OAuth client id, so tokens of different sign-in
// configurations never mix in the one file.
class ScopedSecretStore final : public platform::SecretBackend {
 public:
  ScopedSecretStore(std::string scope, std::shared_ptr<platform::SecretBackend> inner);
  std::expected<std::optional<std::string>, platform::PlatformError> get(std::string_view key) override;
  std::expected<void, platform::PlatformError> set(std::string_view key, std::string_view value) override;
  std::expected<void, platform::PlatformError> remove(std::string_view key) override;

  const std::string& scope() const { return scope_; }
  const std::shared_ptr<platform::SecretBackend>& inner() const { return inner_; }

 private:
  std::string scope_;
  std::shared_ptr<platform::SecretBackend> inner_;
};

// The scoped store over a new FileSecretStore of `file`. Logs once which
// store is in use.
std::shared_ptr<ScopedSecretStore> open_secret_store(std::string_view client_id,
                                                     std::shared_ptr<SecretFile> file = process_secret_file());

// Whether a legacy ID token was issued to this client (its "aud").
bool legacy_token_matches_client(const std::optional<std::string>& id_token, std::string_view client_id);

// Moves unscoped slots of older versions under the scope, when they belong
// to this client and no scoped session exists yet.
void adopt_legacy_flat_keys(platform::SecretBackend& scoped, platform::SecretBackend& inner,
                            std::string_view client_id);

// <data dir>/tokens.json, the plain token file of older versions.
std::optional<std::filesystem::path> legacy_token_file_path();

// Adopts tokens.json into the scoped store and removes it, when it belongs
// to this client.
void import_legacy_token_file(BackendClient& client, std::string_view client_id,
                              std::optional<std::filesystem::path> path = legacy_token_file_path());

}  // namespace tallowmere::backend
