#include "ipc/contacts.h"

namespace tallowmere::ipc::contacts {
namespace {

// Until its subsystem is built, every command of this family reads its
// arguments as its row says and then answers that it is not available yet.
constexpr std::string_view k_feature = "Contacts";
// The tone-consent and e-mail-footer settings are account settings.
constexpr std::string_view k_settings_feature = "Account settings";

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
Reply get_tone_consent(Call&) { return std::unexpected(not_available(k_settings_feature)); }
Reply set_tone_consent(Call&) { return std::unexpected(not_available(k_settings_feature)); }
Reply get_email_footer_enabled(Call&) { return std::unexpected(not_available(k_settings_feature)); }
Reply set_email_footer_enabled(Call&) { return std::unexpected(not_available(k_settings_feature)); }

}  // namespace tallowmere::ipc::contacts
