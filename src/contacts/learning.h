// What the user teaches the contact book: each operation writes the store
// and then hands the same fact to the uploader. The statements and the
// uploads are not one unit: the upload goes out whatever the store did.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "contacts/resolver.h"

namespace tallowmere::contacts {

// The confirmation or rejection of one resolution; `contact_id` may also
// be the contact's address on the channel.
void record_contact_confirmation_core(ContactResolver& resolver, std::string_view query, std::string_view channel,
                                      std::string_view contact_id);
void record_contact_rejection_core(ContactResolver& resolver, std::string_view query, std::string_view channel,
                                   std::string_view contact_id);

// Stored and uploaded only for a phrase that is not blank and a contact
// that exists (by id, or by its phone number or iMessage address).
void set_contact_nickname_core(ContactStore& store, const ContactLearningUploader* uploader, std::string_view phrase,
                               std::string_view contact_id);
void set_contact_preference_core(ContactStore& store, const ContactLearningUploader* uploader,
                                 std::string_view contact_id, std::string_view key, std::string_view value);
// The user's choice among candidates: the chosen one confirmed, every other
// option rejected, the choice recorded.
void resolve_contact_disambiguation_core(ContactResolver& resolver, std::string_view query, std::string_view channel,
                                         std::string_view chosen_id, const std::vector<std::string>& option_ids,
                                         const std::optional<std::string>& context_hint);
// The user's own e-mail address or phone number, on the contact "self".
void set_self_preference(ContactStore& store, const ContactLearningUploader* uploader, std::string_view key,
                         std::string_view value);

}  // namespace tallowmere::contacts
