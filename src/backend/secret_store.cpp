/*
 * Keeps string secrets in one in-memory map that is loaded lazily from a sealed file and written
 * back whole after each change. Calls pass from the scoped store, which prefixes the key, through
 * the file-backed store, which converts errors, to SecretFile, which does the work under its
 * mutex. When the file is missing, the first load collects legacy credentials instead. Two further
 * routines bring older unscoped slots and a plain token file into the scoped store; both first
 * compare the ID token's audience with the client id.
 */
#include "backend/secret_store.h"

#include <cstring>

#include <charconv>
#include <utility>

#include <fmt/format.h>
#include <sodium.h>

#include "backend/auth.h"
#include "backend/mod.h"
#include "util/crypto.h"
#include "util/fs.h"
#include "util/json.h"
#include "util/log.h"

namespace tallowmere::backend {

namespace {

constexpr std::string_view k_target = "auth";
constexpr std::string_view k_chunk_marker = "@tallowmere-chunks:";

std::string os_error(int err) { return std::strerror(err); }

// The sealed bytes through the atomic write, without its fallback to a
// direct write: a half-written secrets file would lose the whole session.
std::expected<void, std::string> write_sealed_file(const std::filesystem::path& target, std::string_view bytes) {
  auto written = fs::atomic_write_steps(target, bytes, 0600, fs::RenameFallback::Fail);
  if (written) return {};
  const fs::WriteFailure& failure = written.error();
  if (failure.step == "rename") return std::unexpected(fmt::format("rename secrets file: {}", os_error(failure.error_number)));
  return std::unexpected(fmt::format("write {}: {}", failure.path.string(), os_error(failure.error_number)));
}

std::string join_names(const SecretMap& map) {
  std::string out = "[";
  bool first = true;
  for (const auto& [k, v] : map) {
    if (!first) out += ", ";
    first = false;
    out += k;
  }
  out += "]";
  return out;
}

// An unsigned decimal with an optional leading "+", digits only, no overflow.
std::optional<std::uint64_t> parse_chunk_count(std::string_view text) {
  // std::from_chars does not accept a plus sign, so it has to go first.
  if (!text.empty() && text.front() == '+') text.remove_prefix(1);
  if (text.empty()) return std::nullopt;
  for (char c : text) {
    if (c < '0' || c > '9') return std::nullopt;
  }
  std::uint64_t n = 0;
  // Overflow arrives through ec, so a count too large for 64 bits yields nothing instead of a
  // wrapped number.
  auto [ptr, ec] = std::from_chars(text.data(), text.data() + text.size(), n);
  if (ec != std::errc() || ptr != text.data() + text.size()) return std::nullopt;
  return n;
}

}  // namespace

std::expected<std::filesystem::path, std::string> secrets_path() {
  const auto roaming = fs::roaming_dir();
  if (roaming.empty()) return std::unexpected(std::string("APPDATA not set"));
  return fs::app_dir() / "secrets.bin";
}

// One value that is not a string rejects the whole document, so callers get either the complete
// map or an error, not a partial one.
std::expected<SecretMap, std::string> parse_secret_map(std::string_view bytes) {
  auto parsed = json::parse_strict(bytes);
  if (!parsed) return std::unexpected(std::move(parsed.error()));
  if (!parsed->is_object()) {
    return std::unexpected(fmt::format("invalid type: expected an object, found {}", json::type_name(*parsed)));
  }
  SecretMap map;
  for (const auto& [key, value] : parsed->items()) {
    if (!value.is_string()) {
      return std::unexpected(
          fmt::format("invalid type: expected string, found {} at `{}`", json::type_name(value), key));
    }
    map.emplace(key, value.get<std::string>());
  }
  return map;
}

SecretFile::SecretFile(Options options) : options_(std::move(options)) {}

std::shared_ptr<SecretFile> process_secret_file() {
  // The static is initialised once even when threads race here, so callers share one map and one
  // mutex. Two SecretFile objects over the same path would overwrite each other's changes, because
  // neither reloads.
  static const std::shared_ptr<SecretFile> file = std::make_shared<SecretFile>(SecretFile::Options{
      .path = &secrets_path,
      .protector = platform::linux_data_protector(),
      .legacy = platform::linux_legacy_credentials(),
  });
  return file;
}

// The caller must hold mutex_. Every path out leaves map_ engaged, which is why get, set and
// remove dereference it without a check. A failed load also counts as loaded: the map starts empty
// and the file is not tried again by this object.
void SecretFile::load_locked() {
  if (map_) return;
  auto path = options_.path();
  if (!path) {
    log::error(k_target, "secret store: no APPDATA — starting empty", {{"error", path.error()}});
    map_.emplace();
    return;
  }
  auto bytes = fs::read_file(*path);
  if (!bytes) {
    // Only a missing file starts the migration. A file that exists but cannot be read, unsealed or
    // parsed leads to an empty map instead.
    if (bytes.error().missing) {
      map_ = migrate_legacy_credentials_locked();
      return;
    }
    log::error(k_target, "secret store: file unreadable — starting empty",
               {{"error", fmt::format("read secrets: {}", bytes.error().message)}});
    map_.emplace();
    return;
  }
  std::string problem;
  if (!options_.protector) {
    problem = "CryptUnprotectData: no protector";
  } else if (auto plain = options_.protector->unprotect(*bytes); !plain) {
    problem = fmt::format("CryptUnprotectData: {}", plain.error());
  } else {
    auto parsed = parse_secret_map(*plain);
    // The parsed map owns copies of its strings, so the decrypted buffer can be wiped here, before
    // the result is examined and on both outcomes.
    sodium_memzero(plain->data(), plain->size());
    if (parsed) {
      map_ = std::move(*parsed);
      return;
    }
    problem = fmt::format("parse secrets: {}", parsed.error());
  }
  log::error(k_target, "secret store: file unreadable — starting empty", {{"error", problem}});
  map_.emplace();
}

// Gathers the legacy slots into a map and tries to save it at once. The result is returned even if
// that save fails, so the session works from memory in the meantime. Runs under the lock held by
// load_locked's caller.
SecretMap SecretFile::migrate_legacy_credentials_locked() {
  SecretMap map;
  auto& legacy = options_.legacy;
  if (!legacy) return map;
  for (std::string_view name : k_legacy_slot_names) {
    auto value = legacy->get(name);
    if (!value) continue;
    std::optional<std::uint64_t> chunks;
    // A long value was stored in pieces, with the marker and a count in the main slot. For
    // example, "@tallowmere-chunks:3" under "id_token" means joining "id_token#0", "id_token#1"
    // and "id_token#2". If no valid count follows the marker, the value is taken literally.
    if (value->size() > k_chunk_marker.size() && std::string_view(*value).starts_with(k_chunk_marker)) {
      chunks = parse_chunk_count(std::string_view(*value).substr(k_chunk_marker.size()));
    }
    if (chunks) {
      std::string joined;
      bool complete = true;
      for (std::uint64_t i = 0; i < *chunks; ++i) {
        auto piece = legacy->get(fmt::format("{}#{}", name, i));
        if (!piece) {
          complete = false;
          break;
        }
        joined += *piece;
      }
      // A token with a piece missing is useless, so the slot is skipped rather than stored
      // truncated. The other slots still migrate.
      if (!complete) continue;
      map.insert_or_assign(std::string(name), std::move(joined));
    } else {
      map.insert_or_assign(std::string(name), std::move(*value));
    }
  }
  if (map.empty()) {
    log::info(k_target, "secret store: nothing to migrate from Credential Manager");
  } else {
    log::info(k_target, "secret store: migrated legacy credentials to DPAPI file", {{"keys", join_names(map)}});
    map_ = map;  // save_locked writes map_
    if (auto saved = save_locked(); !saved) {
      log::error(k_target, "secret store: migration save failed", {{"error", saved.error()}});
      // The credentials stay until their values have reached the file.
      legacy_cleanup_pending_ = true;
      return map;
    }
  }
  remove_legacy_credentials();
  return map;
}

// Needs options_.legacy to be set. Both routes here guarantee it: the migration returns early
// without it, and the pending flag is raised only inside the migration.
void SecretFile::remove_legacy_credentials() {
  legacy_cleanup_pending_ = false;
  for (std::string_view name : k_legacy_slot_names) {
    options_.legacy->remove(name);
    for (int i = 0; i < 8; ++i) options_.legacy->remove(fmt::format("{}#{}", name, i));
  }
}

// Writes the complete map, not a single change, so a success also persists earlier changes whose
// own save failed. The caller must hold mutex_ and map_ must be engaged.
std::expected<void, std::string> SecretFile::save_locked() {
  auto path = options_.path();
  if (!path) return std::unexpected(std::move(path.error()));
  const auto dir = path->parent_path();
  if (auto made = fs::ensure_dir(dir); !made) {
    return std::unexpected(fmt::format("create {}: {}", dir.string(), made.error()));
  }
  json::Json object = json::Json::object();
  for (const auto& [k, v] : *map_) object[k] = v;
  std::string plain = json::dump(object);
  if (!options_.protector) return std::unexpected(std::string("CryptProtectData: no protector"));
  auto sealed = options_.protector->protect(plain);
  // Wiped before the result is checked, so the plaintext buffer is cleared when sealing fails too.
  sodium_memzero(plain.data(), plain.size());
  if (!sealed) return std::unexpected(fmt::format("CryptProtectData: {}", sealed.error()));
  auto written = write_sealed_file(*path, *sealed);
  if (!written) return written;
  // Must follow the successful write: until then the legacy credentials may be the only lasting
  // copy of these values.
  if (legacy_cleanup_pending_) remove_legacy_credentials();
  return {};
}

std::optional<std::string> SecretFile::get(std::string_view key) {
  std::lock_guard lock(mutex_);
  load_locked();
  auto it = map_->find(std::string(key));
  if (it == map_->end()) return std::nullopt;
  // Returns a copy, which stays valid after the lock is released and the map changes.
  return it->second;
}

std::expected<void, std::string> SecretFile::set(std::string_view key, std::string_view value) {
  std::lock_guard lock(mutex_);
  load_locked();
  map_->insert_or_assign(std::string(key), std::string(value));
  return save_locked();
}

std::expected<void, std::string> SecretFile::remove(std::string_view key) {
  std::lock_guard lock(mutex_);
  load_locked();
  auto it = map_->find(std::string(key));
  // Removing an absent key succeeds without rewriting the file.
  if (it == map_->end()) return {};
  map_->erase(it);
  return save_locked();
}

FileSecretStore::FileSecretStore(std::shared_ptr<SecretFile> file) : file_(std::move(file)) {}

// A load failure is not visible here: it has been logged and the key simply appears absent.
std::expected<std::optional<std::string>, platform::PlatformError> FileSecretStore::get(std::string_view key) {
  return file_->get(key);
}

std::expected<void, platform::PlatformError> FileSecretStore::set(std::string_view key, std::string_view value) {
  auto r = file_->set(key, value);
  if (!r) return std::unexpected(platform::PlatformError::os(std::move(r.error())));
  return {};
}

std::expected<void, platform::PlatformError> FileSecretStore::remove(std::string_view key) {
  auto r = file_->remove(key);
  if (!r) return std::unexpected(platform::PlatformError::os(std::move(r.error())));
  return {};
}

// Scope "abc" and key "id_token" give "abc/id_token".
std::string scoped_key(std::string_view scope, std::string_view key) {
  if (scope.empty()) return std::string(key);
  return fmt::format("{}/{}", scope, key);
}

ScopedSecretStore::ScopedSecretStore(std::string scope, std::shared_ptr<platform::SecretBackend> inner)
    : scope_(std::move(scope)), inner_(std::move(inner)) {}

std::expected<std::optional<std::string>, platform::PlatformError> ScopedSecretStore::get(std::string_view key) {
  return inner_->get(scoped_key(scope_, key));
}

std::expected<void, platform::PlatformError> ScopedSecretStore::set(std::string_view key, std::string_view value) {
  return inner_->set(scoped_key(scope_, key), value);
}

std::expected<void, platform::PlatformError> ScopedSecretStore::remove(std::string_view key) {
  return inner_->remove(scoped_key(scope_, key));
}

std::shared_ptr<ScopedSecretStore> open_secret_store(std::string_view client_id, std::shared_ptr<SecretFile> file) {
  static std::once_flag logged;
  // Many stores may be opened in one process, but the line is logged just for the first.
  std::call_once(logged, [] {
    log::info(k_target, "secret store: DPAPI-encrypted file (%APPDATA%/ai.tallowmere.app/secrets.bin)");
  });
  return std::make_shared<ScopedSecretStore>(std::string(client_id),
                                             std::make_shared<FileSecretStore>(std::move(file)));
}

// Reads the "aud" claim from the token's second dot-separated segment. Anything that cannot be
// decoded counts as no match, as does an empty client id, so doubtful tokens are left where they
// are.
bool legacy_token_matches_client(const std::optional<std::string>& id_token, std::string_view client_id) {
  if (!id_token || client_id.empty()) return false;
  std::string_view token = *id_token;
  const auto first = token.find('.');
  if (first == std::string_view::npos) return false;
  std::string_view payload = token.substr(first + 1);
  payload = payload.substr(0, payload.find('.'));
  std::string b64(payload);
  // The segment uses the URL alphabet without padding, while the decoder is asked for padded
  // input. The two differing characters are mapped back and "=" is added up to a multiple of four:
  // 10 characters become 12.
  for (char& c : b64) {
    if (c == '-') c = '+';
    else if (c == '_') c = '/';
  }
  while (b64.size() % 4 != 0) b64.push_back('=');
  auto bytes = base64_decode(b64, Base64Padding::Required);
  if (!bytes) return false;
  auto parsed = json::parse_strict(std::string_view(reinterpret_cast<const char*>(bytes->data()), bytes->size()));
  if (!parsed || !parsed->is_object()) return false;
  auto it = parsed->find("aud");
  if (it == parsed->end()) return false;
  if (it->is_string()) return it->get<std::string>() == client_id;
  // Only the first audience of an array counts: ["a", "b"] matches client "a" but not "b".
  if (it->is_array() && !it->empty() && it->front().is_string()) return it->front().get<std::string>() == client_id;
  return false;
}

void adopt_legacy_flat_keys(platform::SecretBackend& scoped, platform::SecretBackend& inner,
                            std::string_view client_id) {
  // With an empty scope the scoped and flat keys are the same, so setting a slot and then removing
  // its flat key would delete it.
  if (client_id.empty()) return;
  // A scoped ID token marks an existing session, which older slots must not overwrite.
  if (auto existing = scoped.get("id_token"); existing && *existing) return;
  auto flat = inner.get("id_token");
  if (!flat || !*flat) return;
  // The ID token decides for all the slots, since the others are not checked for their owner.
  if (!legacy_token_matches_client(*flat, client_id)) {
    log::info(k_target, "legacy tokens belong to another environment — leaving them; starting signed-out");
    return;
  }
  log::info(k_target, "adopting legacy flat-key token slot into scoped store");
  for (std::string_view name : k_legacy_slot_names) {
    auto value = inner.get(name);
    if (!value || !*value) continue;
    (void)scoped.set(name, **value);
    (void)inner.remove(name);
  }
}

std::optional<std::filesystem::path> legacy_token_file_path() {
  if (fs::roaming_dir().empty()) return std::nullopt;
  return fs::data_dir() / "tokens.json";
}

void import_legacy_token_file(BackendClient& client, std::string_view client_id,
                              std::optional<std::filesystem::path> path) {
  if (!path) return;
  auto text = fs::read_file(*path);
  if (!text) return;
  auto map = parse_secret_map(*text);
  // The map already holds its own copies, so the file's text can be wiped whether or not parsing
  // succeeded.
  sodium_memzero(text->data(), text->size());
  if (!map) return;
  std::error_code ec;
  // An empty object has nothing to adopt, so the file goes without an ownership check. A file that
  // does not parse stays.
  if (map->empty()) {
    std::filesystem::remove(*path, ec);
    return;
  }
  std::optional<std::string> id_token;
  if (auto it = map->find("id_token"); it != map->end()) id_token = it->second;
  if (!legacy_token_matches_client(id_token, client_id)) return;
  for (const auto& [key, value] : *map) (void)client.store->set(key, value);
  // The error_code overload keeps a failed removal from throwing; the import continues regardless.
  std::filesystem::remove(*path, ec);
  sync_account_id(client);
}

}  // namespace tallowmere::backend
