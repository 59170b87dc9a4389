/*
 * Turns entries of the system address book into contact records and writes them to the store in
 * one batch. import_contacts_core drives it: read the book, convert each entry, write all the
 * records, then offer the roster for upload. Conversion touches no database, so an entry without a
 * usable name or address is dropped before a transaction starts. The write is all or nothing, and
 * an upload is tried only after it has succeeded.
 */
#include "contacts/system_import.h"

#include <algorithm>
#include <array>

#include "contacts/directory.h"
#include "contacts/resolver.h"
#include "contacts/sqlite.h"
#include "util/text.h"
#include "util/uuid.h"

namespace tallowmere::contacts {

namespace {

// Words match anywhere in the lower-cased label, so "stepmother" counts as family through
// "mother".
constexpr std::array<std::string_view, 6> k_personal_words = {"spouse", "partner",  "girlfriend",
                                                              "boyfriend", "wife", "husband"};
constexpr std::array<std::string_view, 15> k_family_words = {
    "mother", "father", "parent", "sister", "brother", "daughter", "son", "child",
    "grandmother", "grandfather", "aunt", "uncle", "cousin", "mom", "dad"};

bool is_blank(std::string_view text) { return trim_white_space(text).empty(); }

// Only empty text counts as absent here; text of spaces alone is kept, unlike with is_blank.
std::optional<std::string> present(const std::optional<std::string>& text) {
  if (!text || text->empty()) return std::nullopt;
  return text;
}

template <std::size_t N>
bool contains_any(std::string_view lower, const std::array<std::string_view, N>& words) {
  for (auto word : words) {
    if (lower.find(word) != std::string_view::npos) return true;
  }
  return false;
}

}  // namespace

// Strips the markers that Apple puts around its built-in labels, so "_$!<Spouse>!$_" becomes
// "Spouse". The case of the label is kept, since the result is stored as the role.
std::optional<std::string> relationship_role(std::string_view label) {
  while (label.starts_with("_$!<")) label.remove_prefix(4);
  while (label.ends_with(">!$_")) label.remove_suffix(4);
  const auto trimmed = trim_white_space(label);
  if (trimmed.empty()) return std::nullopt;
  return std::string(trimmed);
}

// The display name is taken from the first source that has one: own name, given and family name,
// company, e-mail, phone. With none of them there is no record.
std::optional<ContactRecord> system_contact_to_record(const platform::SystemContact& contact, std::int64_t now) {
  ContactRecord record;
  std::string joined;
  if (contact.given_name) joined = *contact.given_name;
  if (contact.family_name) joined += (joined.empty() ? "" : " ") + *contact.family_name;
  if (!is_blank(contact.display_name)) record.display_name = contact.display_name;
  else if (!is_blank(joined)) record.display_name = std::string(trim_white_space(joined));
  else if (contact.company) record.display_name = *contact.company;
  else if (!contact.emails.empty()) record.display_name = contact.emails.front();
  else if (!contact.phones.empty()) record.display_name = contact.phones.front();
  else return std::nullopt;

  std::optional<std::string> phone = contact.primary_phone;
  if (!phone && !contact.phones.empty()) phone = contact.phones.front();
  std::optional<std::string> email;
  if (!contact.emails.empty()) email = contact.emails.front();
  // With no phone, the first e-mail serves as the iMessage address too, so both fields hold the
  // same text.
  record.imessage_address = phone ? phone : email;
  record.gmail_address = email;

  for (const auto& label : contact.relationships) {
    const std::string lower = to_lower_full(label);
    // The first label that matches either list decides. For "manager", "Sister", "wife" the
    // category is "family" and the role "Sister", because the loop stops before "wife".
    if (contains_any(lower, k_personal_words)) record.category = "personal";
    else if (contains_any(lower, k_family_words)) record.category = "family";
    else continue;
    record.role = relationship_role(label);
    break;
  }
  if (!record.category) {
    // Work details count only when no relationship matched. Title "Designer" and company "Bakery"
    // give "Designer at Bakery"; one alone becomes the role by itself.
    const auto company = present(contact.company);
    const auto title = present(contact.job_title);
    if (company && title) {
      record.category = "work";
      record.role = *title + " at " + *company;
    } else if (company || title) {
      record.category = "work";
      record.role = company ? company : title;
    }
  }

  // An id built from the address stays the same on the next import, and two entries with the same
  // address share it. Without an address the id is random and differs on each call.
  record.id = "system:" + (record.imessage_address ? *record.imessage_address : uuid_v4());
  record.source = "apple";
  record.given_name = present(contact.given_name);
  record.family_name = present(contact.family_name);
  record.created_at = record.updated_at = now;
  return record;
}

std::expected<void, std::string> import_contact_records(ContactStore& store,
                                                        const std::vector<ContactRecord>& records) {
  if (records.empty()) return {};
  return store.with_connection([&](sqlite3* db) -> std::expected<void, std::string> {
    if (auto failed = exec_batch(db, "BEGIN DEFERRED;")) return std::unexpected(*failed);
    ContactUpsert upsert(db);
    std::optional<std::string> failure;
    if (!upsert.ok()) failure = sqlite3_errmsg(db);
    for (std::size_t i = 0; !failure && i < records.size(); ++i) {
      // The error text is read right after the failing run, before the rollback can replace it.
      if (!upsert.run(records[i])) failure = sqlite3_errmsg(db);
    }
    if (!failure) {
      if (auto failed = exec_batch(db, "COMMIT;")) failure = std::move(failed);
    }
    if (failure) {
      exec_batch(db, "ROLLBACK;");
      return std::unexpected(*failure);
    }
    return {};
  });
}

std::expected<std::uint64_t, std::string> import_contacts_core(platform::ContactsBackend& book,
                                                               backend::BackendClient* client,
                                                               std::string_view account_scope) {
  auto contacts = book.read_contacts_if_authorized();
  if (!contacts) return std::unexpected(contacts.error().to_string());
  auto resolver = global_contact_resolver();
  // Without a resolver the time comes from the system clock, with the same floor of 0 as
  // ContactStore::now().
  const std::int64_t now = resolver ? resolver->store->now() : std::max<std::int64_t>(system_clock()->unix_seconds(), 0);
  std::vector<ContactRecord> records;
  records.reserve(contacts->size());
  for (const auto& contact : *contacts) {
    if (auto record = system_contact_to_record(contact, now)) records.push_back(std::move(*record));
  }
  // Nothing is stored in this case, yet the count of converted entries is still returned as
  // success.
  if (!resolver) return records.size();
  if (auto written = import_contact_records(*resolver->store, records); !written) {
    return std::unexpected(written.error());
  }
  // The upload's result is dropped on purpose of the cast, so a failed upload does not fail the
  // import.
  if (client != nullptr) (void)upload_contact_roster(*resolver->store, *client, account_scope);
  return records.size();
}

}  // namespace tallowmere::contacts
