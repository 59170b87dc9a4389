/*
 * Keeps secrets, a sealing key and older credentials in memory, in three classes that share no
 * state and each lock their own mutex. Scripted failures and unavailability last until they are
 * changed, and they are checked before an entry or the key is used.
 */
#include "platform/secret.h"

namespace tallowmere::platform::sim {

std::expected<std::optional<std::string>, PlatformError> SimSecretBackend::get(std::string_view key) {
  std::lock_guard lock(mutex_);
  if (fail_get_) return std::unexpected(PlatformError::os(*fail_get_));
  auto it = entries_.find(key);
  // A missing key is a success without a value, which keeps it apart from a store that failed.
  if (it == entries_.end()) return std::optional<std::string>();
  return std::optional<std::string>(it->second);
}

std::expected<void, PlatformError> SimSecretBackend::set(std::string_view key, std::string_view value) {
  std::lock_guard lock(mutex_);
  if (fail_set_) return std::unexpected(PlatformError::os(*fail_set_));
  entries_.insert_or_assign(std::string(key), std::string(value));
  return {};
}

std::expected<void, PlatformError> SimSecretBackend::remove(std::string_view key) {
  std::lock_guard lock(mutex_);
  if (fail_remove_) return std::unexpected(PlatformError::os(*fail_remove_));
  auto it = entries_.find(key);
  // Removing an absent key still succeeds, so a removal can be repeated.
  if (it != entries_.end()) entries_.erase(it);
  return {};
}

// Each operation has its own failure, so a store can be readable and yet refuse writes. Passing
// nullopt makes it work again.
void SimSecretBackend::fail_get(std::optional<std::string> text) {
  std::lock_guard lock(mutex_);
  fail_get_ = std::move(text);
}
void SimSecretBackend::fail_set(std::optional<std::string> text) {
  std::lock_guard lock(mutex_);
  fail_set_ = std::move(text);
}
void SimSecretBackend::fail_remove(std::optional<std::string> text) {
  std::lock_guard lock(mutex_);
  fail_remove_ = std::move(text);
}

std::map<std::string, std::string> SimSecretBackend::entries() const {
  std::lock_guard lock(mutex_);
  return {entries_.begin(), entries_.end()};
}

// The other constructor takes a given key, so that two protectors can share one and open each
// other's data.
SimDataProtector::SimDataProtector() : key_(new_sealing_key()) {}
SimDataProtector::SimDataProtector(std::string key) : key_(std::move(key)) {}

std::expected<std::string, std::string> SimDataProtector::protect(std::string_view plain) {
  std::lock_guard lock(mutex_);
  if (!available_) return std::unexpected(std::string("no Secret Service answered"));
  return seal_with_key(key_, plain);
}

std::expected<std::string, std::string> SimDataProtector::unprotect(std::string_view sealed) {
  std::lock_guard lock(mutex_);
  if (!available_) return std::unexpected(std::string("no Secret Service answered"));
  auto plain = open_with_key(key_, sealed);
  // Data sealed before rotate_key() ends here; unavailability has its own message above.
  if (!plain) return std::unexpected(std::string("the data was not sealed with this user's key"));
  return std::move(*plain);
}

void SimDataProtector::set_available(bool available) {
  std::lock_guard lock(mutex_);
  available_ = available;
}

void SimDataProtector::rotate_key() {
  std::lock_guard lock(mutex_);
  // The old key is not kept, so what was sealed under it can no longer be opened.
  key_ = new_sealing_key();
}

std::optional<std::string> SimLegacyCredentials::get(std::string_view user_name) {
  std::lock_guard lock(mutex_);
  auto it = entries_.find(user_name);
  if (it == entries_.end()) return std::nullopt;
  return it->second;
}

void SimLegacyCredentials::remove(std::string_view user_name) {
  std::lock_guard lock(mutex_);
  // Noted before the lookup, so removed() also lists requests for absent names, and a name removed
  // twice appears twice.
  removed_.emplace_back(user_name);
  auto it = entries_.find(user_name);
  if (it != entries_.end()) entries_.erase(it);
}

void SimLegacyCredentials::put(std::string user_name, std::string value) {
  std::lock_guard lock(mutex_);
  entries_.insert_or_assign(std::move(user_name), std::move(value));
}

std::map<std::string, std::string> SimLegacyCredentials::entries() const {
  std::lock_guard lock(mutex_);
  return {entries_.begin(), entries_.end()};
}

std::vector<std::string> SimLegacyCredentials::removed() const {
  std::lock_guard lock(mutex_);
  return removed_;
}

}  // namespace tallowmere::platform::sim
