#include "ipc/contacts.h"

#include "app/app_state.h"
#include "backend/settings.h"

namespace tallowmere::ipc::contacts {
namespace {

// Until its subsystem is built, every command of this family reads its
// arguments as its row says and then answers that it is not available yet.
constexpr std::string_view k_feature = "Contacts";
// The tone-consent and e-mail-footer switches are account settings: read
// fresh from the service, unset counting as on.
Reply read_switch(Call& call, std::optional<bool> backend::AccountSettings::*field) {
  if (!call.state->backend_client) return reject("backend not configured");
  auto settings = backend::get_account_settings(*call.state->backend_client);
  if (!settings) return reject(backend::backend_error_to_string(settings.error()));
  if (!*settings) return OrderedJson(true);
  return OrderedJson(((**settings).*field).value_or(true));
}

Reply write_switch(Call& call, std::string_view key) {
  if (!call.state->backend_client) return reject("backend not configured");
  Json body = Json::object();
  body[std::string(key)] = call.args.boolean("enabled");
  auto sent = backend::patch_account_settings(*call.state->backend_client, body);
  if (!sent) return reject(backend::backend_error_to_string(sent.error()));
  return null_reply();
}

}  // namespace

Reply contacts_authorization(Call&) { return std::unexpected(not_available(k_feature)); }
Reply request_contacts_access(Call&) { return std::unexpected(not_available(k_feature)); }
Reply import_system_contacts(Call&) { return std::unexpected(not_available(k_feature)); }
Reply ranked_contacts(Call&) { return std::unexpected(not_available(k_feature)); }
Reply slack_mention_preview(Call&) { return std::unexpected(not_available(k_feature)); }
Reply save_roster(Call&) { return std::unexpected(not_available(k_feature)); }
Reply resolve_contact(Call&) { return std::unexpected(not_available(k_feature)); }
Reply record_contact_confirmation(Call&) { return std::unexpected(not_available(k_feature)); }
Reply record_contact_rejection(Call&) { return std::unexpected(not_available(k_feature)); }
Reply resolve_contact_disambiguation(Call&) { return std::unexpected(not_available(k_feature)); }
Reply contact_display_name(Call&) { return std::unexpected(not_available(k_feature)); }
Reply set_contact_preference(Call&) { return std::unexpected(not_available(k_feature)); }
Reply set_contact_nickname(Call&) { return std::unexpected(not_available(k_feature)); }
Reply contacts_sync_directory(Call&) { return std::unexpected(not_available(k_feature)); }
Reply get_tone_consent(Call& call) { return read_switch(call, &backend::AccountSettings::tone_consent_enabled); }
Reply set_tone_consent(Call& call) { return write_switch(call, "tone_consent_enabled"); }
Reply get_email_footer_enabled(Call& call) {
  return read_switch(call, &backend::AccountSettings::email_footer_enabled);
}
Reply set_email_footer_enabled(Call& call) { return write_switch(call, "email_footer_enabled"); }

}  // namespace tallowmere::ipc::contacts
