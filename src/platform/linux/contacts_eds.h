// The desktop's address books through Evolution Data Server: the books
// that GNOME Contacts and Evolution show, over the session bus.
#pragma once

#include <memory>

#include "platform/contacts.h"

namespace tallowmere::platform::linux_contacts {

// Opening the book means reaching the address-book registry and finding at
// least one enabled book; without a session bus or the service it is
// "denied", with a log line saying why.
std::unique_ptr<ContactsBackend> make_eds_contacts_backend();

}  // namespace tallowmere::platform::linux_contacts
