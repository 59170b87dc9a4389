// Bodies of the contact commands, and of the tone-consent and e-mail-footer settings.
#pragma once

#include "ipc/command.h"

namespace tallowmere::ipc::contacts {

Reply contacts_authorization(Call& call);
Reply request_contacts_access(Call& call);
Reply import_system_contacts(Call& call);
Reply ranked_contacts(Call& call);
// Replies with "text" and "spans", each span a [start, end] pair.
Reply slack_mention_preview(Call& call);
Reply save_roster(Call& call);
Reply resolve_contact(Call& call);
Reply record_contact_confirmation(Call& call);
Reply record_contact_rejection(Call& call);
Reply resolve_contact_disambiguation(Call& call);
Reply contact_display_name(Call& call);
// The key "nickname", in any ASCII case, is treated as set_contact_nickname.
Reply set_contact_preference(Call& call);
Reply set_contact_nickname(Call& call);
Reply contacts_sync_directory(Call& call);
// This and the three below read the backend client from call.state, so their table rows need
// State::Required.
Reply get_tone_consent(Call& call);
Reply set_tone_consent(Call& call);
Reply get_email_footer_enabled(Call& call);
Reply set_email_footer_enabled(Call& call);

}  // namespace tallowmere::ipc::contacts
