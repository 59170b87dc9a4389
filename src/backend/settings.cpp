/*
 * Converts the account settings between their JSON body and AccountSettings, and reads and patches
 * them on the server. Decoding is tolerant of unknown keys and of two spellings per field, but
 * strict about types, and one bad field fails the whole document. Output uses the camel-case
 * spelling only. Both requests build the URL from the configured base and authorise with the
 * access token, and errors go back to the caller as BackendError.
 */
#include "backend/settings.h"

#include <array>
#include <limits>

#include "backend/auth.h"
#include "backend/call.h"
#include "backend/retry.h"
#include "util/json_optional.h"

namespace tallowmere::backend {

namespace {

constexpr std::string_view k_decode_error = "error decoding response body";

// Each value is also the index of its key in k_keys and of its flag in the decoder's seen array. A
// field added, removed or moved here needs the same change at the same position in k_keys, or keys
// will fill the wrong members.
enum class Field : std::uint8_t {
  HotkeyKeycode,
  DictationKeycode,
  ReminderSelfRecipient,
  ToneConsentEnabled,
  EmailFooterEnabled,
  SlackMirrorState,
  OnboardingCompletedAt,
  ChatModel,
  CatchupModel,
};

struct KeyForm {
  std::string_view camel;
  std::string_view snake;
};

constexpr std::array<KeyForm, 9> k_keys = {{
    {"hotkeyKeycode", "hotkey_keycode"},
    {"dictationKeycode", "dictation_keycode"},
    {"reminderSelfRecipient", "reminder_self_recipient"},
    {"toneConsentEnabled", "tone_consent_enabled"},
    {"emailFooterEnabled", "email_footer_enabled"},
    {"slackMirrorState", "slack_mirror_state"},
    {"onboardingCompletedAt", "onboarding_completed_at"},
    {"chatModel", "chat_model"},
    {"catchupModel", "catchup_model"},
}};

// Matching is exact and case-sensitive: "chatModel" and "chat_model" both give ChatModel,
// "ChatModel" gives nothing.
std::optional<Field> field_of(std::string_view key) {
  for (std::size_t i = 0; i < k_keys.size(); ++i) {
    if (k_keys[i].camel == key || k_keys[i].snake == key) return static_cast<Field>(i);
  }
  return std::nullopt;
}

// A key code: an integer in the signed 64-bit range, or null.
bool read_keycode(const json::Json& value, std::optional<std::int64_t>& out) {
  // Null is accepted and leaves out unset, so for this type of field null and an absent key look
  // the same afterwards.
  if (value.is_null()) return true;
  if (value.is_number_unsigned()) {
    const auto v = value.get<std::uint64_t>();
    // Without this check the cast would turn 9223372036854775808 into a negative key code.
    if (v > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) return false;
    out = static_cast<std::int64_t>(v);
    return true;
  }
  if (value.is_number_integer()) {
    out = value.get<std::int64_t>();
    return true;
  }
  return false;
}

bool read_text(const json::Json& value, std::optional<std::string>& out) {
  if (value.is_null()) return true;
  if (!value.is_string()) return false;
  out = value.get<std::string>();
  return true;
}

bool read_bool(const json::Json& value, std::optional<bool>& out) {
  if (value.is_null()) return true;
  if (!value.is_boolean()) return false;
  out = value.get<bool>();
  return true;
}

// Keeps three states apart. An absent key leaves the outer optional empty, null sets the outer
// with an empty inner, and a string fills both. The plain readers above cannot tell the first two
// apart.
bool read_model(const json::Json& value, std::optional<std::optional<std::string>>& out) {
  if (value.is_null()) {
    out.emplace(std::nullopt);
    return true;
  }
  if (!value.is_string()) return false;
  out.emplace(value.get<std::string>());
  return true;
}

}  // namespace

std::expected<AccountSettings, std::string> decode_account_settings(std::string_view body) {
  auto parsed = json::parse_strict(body);
  if (!parsed || !parsed->is_object()) return std::unexpected(std::string(k_decode_error));
  AccountSettings settings;
  std::array<bool, k_keys.size()> seen{};
  for (const auto& [key, value] : parsed->items()) {
    auto field = field_of(key);
    // Unknown keys are skipped before any type check, so a server may add settings without
    // breaking this decoder.
    if (!field) continue;
    const auto index = static_cast<std::size_t>(*field);
    // The same field in both of its forms is as ambiguous as a repeated key.
    if (seen[index]) return std::unexpected(std::string(k_decode_error));
    // Marked even when the value is null, so "chatModel": null together with "chat_model": "x" is
    // still refused.
    seen[index] = true;
    bool ok = false;
    switch (*field) {
      case Field::HotkeyKeycode: ok = read_keycode(value, settings.hotkey_keycode); break;
      case Field::DictationKeycode: ok = read_keycode(value, settings.dictation_keycode); break;
      case Field::ReminderSelfRecipient: ok = read_text(value, settings.reminder_self_recipient); break;
      case Field::ToneConsentEnabled: ok = read_bool(value, settings.tone_consent_enabled); break;
      case Field::EmailFooterEnabled: ok = read_bool(value, settings.email_footer_enabled); break;
      case Field::SlackMirrorState: ok = read_text(value, settings.slack_mirror_state); break;
      case Field::OnboardingCompletedAt: ok = read_text(value, settings.onboarding_completed_at); break;
      case Field::ChatModel: ok = read_model(value, settings.chat_model); break;
      case Field::CatchupModel: ok = read_model(value, settings.catchup_model); break;
    }
    if (!ok) return std::unexpected(std::string(k_decode_error));
  }
  return settings;
}

// Absent plain fields are written as null, while the two model fields are left out when absent.
// Decoding {"chatModel": null} and encoding it again therefore keeps chatModel as null and omits
// catchupModel.
json::OrderedJson account_settings_json(const AccountSettings& s) {
  json::OrderedJson out = json::OrderedJson::object();
  out["hotkeyKeycode"] = json::or_null(s.hotkey_keycode);
  out["dictationKeycode"] = json::or_null(s.dictation_keycode);
  out["reminderSelfRecipient"] = json::or_null(s.reminder_self_recipient);
  out["toneConsentEnabled"] = json::or_null(s.tone_consent_enabled);
  out["emailFooterEnabled"] = json::or_null(s.email_footer_enabled);
  out["slackMirrorState"] = json::or_null(s.slack_mirror_state);
  out["onboardingCompletedAt"] = json::or_null(s.onboarding_completed_at);
  if (s.chat_model) out["chatModel"] = json::or_null(*s.chat_model);
  if (s.catchup_model) out["catchupModel"] = json::or_null(*s.catchup_model);
  return out;
}

// Three outcomes: settings, an empty optional when the server has no document, or an error.
// Callers should test for the empty optional before using the value.
std::expected<std::optional<AccountSettings>, BackendError> get_account_settings(BackendClient& client) {
  auto url = settings_url(client.config.contacts_api_base);
  if (!url) return std::unexpected(std::move(url.error()));
  auto reply = get_with_bearer(client, *url, StoredTokens::access_token);
  if (!reply) {
    // No document for this account yet; 404 is never retried.
    if (reply.error().kind == BackendError::Kind::Http && reply.error().status == 404) return std::nullopt;
    return std::unexpected(std::move(reply.error()));
  }
  auto settings = decoded(decode_account_settings(reply->body));
  if (!settings) return std::unexpected(std::move(settings.error()));
  return std::optional<AccountSettings>(std::move(*settings));
}

std::expected<void, BackendError> patch_account_settings(BackendClient& client, const json::Json& body) {
  auto url = settings_url(client.config.contacts_api_base);
  if (!url) return std::unexpected(std::move(url.error()));
  // The token is obtained once, before the first attempt, so a failure here sends nothing and each
  // attempt carries the same token.
  auto token = call_bearer_token(client, StoredTokens::access_token);
  if (!token) return std::unexpected(std::move(token.error()));

  // The callback builds a complete request whenever it is called, from a URL, token and body it
  // holds by reference. They live only until this function returns, so the callback must not be
  // kept longer.
  auto reply = send_attempts(client, k_retry_attempts, [&] {
    return json_body(bearer_auth(http_request(Method::Post, *url), *token), body);
  });
  if (!reply) return std::unexpected(std::move(reply.error()));
  return {};
}

}  // namespace tallowmere::backend
