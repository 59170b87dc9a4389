// Contact rows and the store's operations on them: reads by id and by
// address, the contacts upsert, the deletion of an account's contacts, and
// the learning records (aliases, disambiguation choices, preferences).
//
// Writes never report errors (a failed statement changes nothing and is
// dropped) and reads degrade to none or an empty list: the contact book is
// a help, never a reason for a command to fail.
#pragma once

#include <sqlite3.h>

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "contacts/store.h"

namespace tallowmere::contacts {

// The select list of every statement that yields a ContactRecord.
inline constexpr std::string_view k_contact_columns =
    "id, display_name, given_name, family_name,\n"
    "apple_contact_id, imessage_address, slack_user_id, slack_team_id,\n"
    "gmail_address, account_key, source, category, role, created_at, updated_at,\n"
    "slack_handle";

struct ContactRecord {
  std::string id;
  std::string display_name;
  std::string source;
  std::optional<std::string> given_name;
  std::optional<std::string> family_name;
  std::optional<std::string> apple_contact_id;
  std::optional<std::string> imessage_address;
  std::optional<std::string> slack_user_id;
  std::optional<std::string> slack_team_id;
  std::optional<std::string> slack_handle;
  std::optional<std::string> gmail_address;
  std::optional<std::string> account_key;
  std::optional<std::string> category;
  std::optional<std::string> role;
  std::int64_t created_at = 0;
  std::int64_t updated_at = 0;

  friend bool operator==(const ContactRecord&, const ContactRecord&) = default;
};

class Statement;
// Columns first..first+15 in k_contact_columns order. An unreadable id
// becomes a fresh random UUID, display name "", source "manual".
ContactRecord contact_row_to_record(const Statement& row, int first = 0);

// Reads (each takes the store's lock for its statements).
std::vector<ContactRecord> load_all_contacts(ContactStore& store);  // at most 10000
std::optional<ContactRecord> get_contact_by_id(ContactStore& store, std::string_view id);
// "slack": slack_user_id; "gmail"/"calendar": gmail_address; any other
// channel: imessage_address, phone-like addresses by their last 10 digits.
std::optional<ContactRecord> find_contact_by_address(ContactStore& store, std::string_view address,
                                                     std::string_view channel);
std::optional<std::string> display_name_for_address(ContactStore& store, std::string_view address,
                                                    std::string_view channel);
// The id itself when a contact has it, else the id of the contact owning the
// address on the channel, else the text unchanged.
std::string canonical_contact_id(ContactStore& store, std::string_view id_or_address, std::string_view channel);

// The contacts upsert on a connection whose lock the caller holds (an
// import holds it across its transaction). Addresses, account key,
// category, role and Slack handle keep their stored value when the new one
// is absent; created_at never changes.
bool upsert_contact(sqlite3* db, const ContactRecord& record);
void upsert_contact(ContactStore& store, const ContactRecord& record);

// Deletes the contacts of one connected account (and, through the cascade,
// their aliases and preferences). A blank key deletes nothing.
void delete_account_contacts(ContactStore& store, std::string_view account_key);

// The JSON array of strings of an alias row's context hints; anything else
// reads as an empty list.
std::vector<std::string> parse_context_hints(const std::optional<std::string>& text);

// Learning records.
void upsert_contact_preference(ContactStore& store, std::string_view contact_id, std::string_view key,
                               std::string_view value);
void record_alias_confirmation(ContactStore& store, std::string_view query, std::string_view channel,
                               std::string_view contact_id, const std::optional<std::string>& hint);
void record_alias_rejection(ContactStore& store, std::string_view query, std::string_view channel,
                            std::string_view contact_id);
void insert_disambiguation(ContactStore& store, std::string_view query, std::string_view channel,
                           std::string_view chosen_id, const std::vector<std::string>& rejected_ids,
                           const std::optional<std::string>& context_hint);
// The compact JSON array of the rejected ids ("[]" for none).
std::string rejected_ids_json(const std::vector<std::string>& ids);

// One alias row, as the learning records keep it.
struct AliasRow {
  std::int64_t confirm_count = 0;
  std::int64_t reject_count = 0;
  std::int64_t last_used_at = 0;
  std::int64_t first_used_at = 0;
  std::optional<std::string> context_hints;
};
std::optional<AliasRow> read_alias(ContactStore& store, std::string_view query, std::string_view channel,
                                   std::string_view contact_id);
// One stored preference value.
std::optional<std::string> read_preference(ContactStore& store, std::string_view contact_id, std::string_view key);

}  // namespace tallowmere::contacts
