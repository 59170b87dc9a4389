// The user's account-wide preferences, kept by the service: the settings
// document as the client reads it, one read and one partial write.
// Nothing is cached on the machine.
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include "backend/mod.h"
#include "util/json.h"

namespace tallowmere::backend {

struct AccountSettings {
  std::optional<std::int64_t> hotkey_keycode;
  std::optional<std::int64_t> dictation_keycode;
  std::optional<std::string> reminder_self_recipient;
  std::optional<bool> tone_consent_enabled;
  std::optional<bool> email_footer_enabled;
  std::optional<std::string> slack_mirror_state;
  std::optional<std::string> onboarding_completed_at;
  // Three states: the key was missing (outer empty), null (inner empty, the
  // service's default), or a model id.
  std::optional<std::optional<std::string>> chat_model;
  std::optional<std::optional<std::string>> catchup_model;
};

// Reads a settings document: an object whose keys are compared exactly
// with the camelCase and snake_case form of each field; a field given twice
// (in either form), a wrong type or a key code outside the signed 64-bit
// range fails the whole document; unknown keys are skipped.
std::expected<AccountSettings, std::string> decode_account_settings(std::string_view body);

// The camelCase object: the seven first fields always (null when unset),
// the two model fields only when not missing.
json::OrderedJson account_settings_json(const AccountSettings& settings);

// GET the settings with the access token, 3 attempts. Nothing (not an
// error) when the service holds no document for the account (HTTP 404).
std::expected<std::optional<AccountSettings>, BackendError> get_account_settings(BackendClient& client);

// POST the body unchanged with the access token, 3 attempts; any 2xx is
// success and the reply body is not read.
std::expected<void, BackendError> patch_account_settings(BackendClient& client, const json::Json& body);

}  // namespace tallowmere::backend
