// The system address book copied into the contacts table: one row per
// person, with the ids, addresses, category and role the resolver ranks by.
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "backend/mod.h"
#include "contacts/records.h"
#include "platform/contacts.h"

namespace tallowmere::contacts {

// The row of one system contact, or none when nothing names it. Its id is
// "system:" and its phone (else e-mail); a contact with neither gets a
// fresh random id, so each import adds it again.
std::optional<ContactRecord> system_contact_to_record(const platform::SystemContact& contact, std::int64_t now);
// A significant other's label without the "_$!<" … ">!$_" markers some
// address books write; none when nothing is left.
std::optional<std::string> relationship_role(std::string_view label);

// Writes every record in one transaction on the store's connection, the
// statement prepared once: all of them, or (on any SQLite error) none, with
// the error's text.
std::expected<void, std::string> import_contact_records(ContactStore& store,
                                                        const std::vector<ContactRecord>& records);

// The import: the address book read (when access was not refused), every
// usable contact written in one transaction into the registered resolver's
// store, then the contact list uploaded (its outcome ignored). Answers the
// number of records, or the text of the read's or SQLite's error (nothing
// is then stored or uploaded). Without a resolver nothing is stored.
std::expected<std::uint64_t, std::string> import_contacts_core(platform::ContactsBackend& book,
                                                               backend::BackendClient* client,
                                                               std::string_view account_scope);

}  // namespace tallowmere::contacts
