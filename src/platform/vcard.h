// vCard text (versions 2.1, 3.0 and 4.0) read into SystemContacts: the
// form in which Linux address books hand out their contacts, and the
// simulated address book's file format.
#pragma once

#include <string_view>
#include <vector>

#include "platform/contacts.h"

namespace tallowmere::platform {

// Every card of the text that yields a contact, in the text's order. A
// card with nothing to name it by (no name, company, e-mail or phone) is
// left out; broken encodings become U+FFFD; never fails.
std::vector<SystemContact> system_contacts_from_vcards(std::string_view text);

}  // namespace tallowmere::platform
