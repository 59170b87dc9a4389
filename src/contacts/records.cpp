/*
 * Reads and writes contacts, their preferences, and the history of how names were resolved,
 * through SQL statements run inside the store's with_connection. Contact reads share one column
 * list and one row mapper, so the two must agree by position. Writes to contacts, preferences and
 * aliases are upserts keyed on the row's identity, while disambiguations are only appended. Alias
 * and disambiguation queries are lower-cased before they are stored, and read_alias folds its
 * query the same way, so letter case does not split one name's history.
 */
#include "contacts/records.h"

#include "contacts/sqlite.h"
#include "util/json.h"
#include "util/text.h"
#include "util/uuid.h"

namespace tallowmere::contacts {

namespace {

// Limits for the hints kept per alias: the list holds the newest five, and each hint is cut before
// it is stored, which bounds the size of the JSON text in the row.
constexpr std::size_t k_max_hints = 5;
constexpr std::size_t k_max_hint_chars = 140;

// The tail is appended directly after the column list, so it must begin with white space, as in "
// FROM contacts".
std::string select_contacts(std::string_view tail) {
  std::string sql = "SELECT ";
  sql += k_contact_columns;
  sql += tail;
  return sql;
}

// Steps once and reads that row. Anything but a row, an error included, comes back as none, so
// callers cannot tell a failed read from a missing contact.
std::optional<ContactRecord> first_record(Statement& statement) {
  if (statement.step() != SQLITE_ROW) return std::nullopt;
  return contact_row_to_record(statement);
}

// The column a channel's addresses live in; one of three fixed names.
std::string_view address_column(std::string_view channel) {
  // The result is concatenated into SQL, since a column name cannot be a bound parameter. The
  // channel text itself never gets there: a channel not named here falls through to the imessage
  // column.
  if (channel == "slack") return "slack_user_id";
  if (channel == "gmail" || channel == "calendar") return "gmail_address";
  return "imessage_address";
}

}  // namespace

// Columns are read by position, counted from first, so a query may select other columns ahead of
// the contact's. A change to k_contact_columns has to be matched here; slack_handle sits at 15,
// after the two time stamps.
ContactRecord contact_row_to_record(const Statement& row, int first) {
  ContactRecord record;
  auto text = [&](int column) { return row.text(first + column); };
  auto id = text(0);
  // A row whose id reads as nothing gets a new UUID for this record only. It is not written back,
  // so a later lookup by that id will not find the row.
  record.id = id ? std::move(*id) : uuid_v4();
  record.display_name = text(1).value_or("");
  record.given_name = text(2);
  record.family_name = text(3);
  record.apple_contact_id = text(4);
  record.imessage_address = text(5);
  record.slack_user_id = text(6);
  record.slack_team_id = text(7);
  record.gmail_address = text(8);
  record.account_key = text(9);
  record.source = text(10).value_or("manual");
  record.category = text(11);
  record.role = text(12);
  record.created_at = row.integer(first + 13).value_or(0);
  record.updated_at = row.integer(first + 14).value_or(0);
  record.slack_handle = text(15);
  return record;
}

// Returns at most 10000 rows. There is no ORDER BY, so callers should not rely on the order.
std::vector<ContactRecord> load_all_contacts(ContactStore& store) {
  return store.with_connection([](sqlite3* db) {
    std::vector<ContactRecord> out;
    Statement statement(db, select_contacts(" FROM contacts LIMIT 10000;"));
    while (statement.step() == SQLITE_ROW) out.push_back(contact_row_to_record(statement));
    return out;
  });
}

std::optional<ContactRecord> get_contact_by_id(ContactStore& store, std::string_view id) {
  return store.with_connection([&](sqlite3* db) {
    Statement statement(db, select_contacts(" FROM contacts WHERE id = ?1 LIMIT 1;"));
    statement.bind(1, id);
    return first_record(statement);
  });
}

// Finds one contact by the address column of its channel. Numbers that look like phone numbers are
// compared by their last digits, so that formatting and country prefixes do not matter; everything
// else must equal the stored text.
std::optional<ContactRecord> find_contact_by_address(ContactStore& store, std::string_view address,
                                                     std::string_view channel) {
  return store.with_connection([&](sqlite3* db) -> std::optional<ContactRecord> {
    const auto column = address_column(channel);
    std::string digits;
    for (char c : address) {
      if (c >= '0' && c <= '9') digits.push_back(c);
    }
    // An "@" marks an e-mail address, whose digits mean nothing here, and six digits or fewer are
    // too short for a suffix match: "12345" would fit the end of many longer numbers. Both go to
    // the exact comparison below.
    if (column == "imessage_address" && address.find('@') == std::string_view::npos && digits.size() > 6) {
      // Keeps the last ten digits: "+1 555 010 0199" has eleven and becomes "5550100199", which
      // also matches a row stored as "(555) 010-0199". Seven to ten digits are used whole. The
      // suffix holds digits only, so it cannot bring a LIKE wildcard into the pattern.
      const std::string suffix = digits.size() > 10 ? digits.substr(digits.size() - 10) : digits;
      Statement statement(db, select_contacts(
                                  " FROM contacts\n"
                                  "WHERE imessage_address IS NOT NULL\n"
                                  "AND replace(replace(replace(replace(replace(replace(\n"
                                  "imessage_address,' ',''),'-',''),'(',''),')',''),'+',''),'.','')\n"
                                  "LIKE '%' || ?1\n"
                                  "LIMIT 1;"));
      statement.bind(1, suffix);
      return first_record(statement);
    }
    Statement statement(db, select_contacts(" FROM contacts WHERE " + std::string(column) + " = ?1 LIMIT 1;"));
    // The address is bound as it was given, not the collected digits, so spacing or punctuation
    // that differs from the stored text means no match.
    statement.bind(1, address);
    return first_record(statement);
  });
}

std::optional<std::string> display_name_for_address(ContactStore& store, std::string_view address,
                                                    std::string_view channel) {
  auto contact = find_contact_by_address(store, address, channel);
  // A name of only white space counts as no name, so the caller gets none instead of a blank
  // label.
  if (!contact || trim_white_space(contact->display_name).empty()) return std::nullopt;
  return std::move(contact->display_name);
}

// Tries the text as an id first and as an address second, so an id wins if it could be both. When
// neither is found the input comes back unchanged, so the result is not proof that such a contact
// exists. The two lookups are separate with_connection calls, and a write may fall between them.
std::string canonical_contact_id(ContactStore& store, std::string_view id_or_address, std::string_view channel) {
  if (get_contact_by_id(store, id_or_address)) return std::string(id_or_address);
  if (auto contact = find_contact_by_address(store, id_or_address, channel)) return std::move(contact->id);
  return std::string(id_or_address);
}

// Inserts a contact or merges it into the row with the same id. Fields under COALESCE keep the
// stored value when the new one is NULL, so a record that knows only a Slack id does not erase a
// Gmail address. The names, apple_contact_id, source and updated_at are replaced even by NULL.
// created_at is left out of the update, so an existing row keeps its first value.
bool upsert_contact(sqlite3* db, const ContactRecord& r) {
  Statement statement(db,
                      "INSERT INTO contacts (id, display_name, given_name, family_name,\n"
                      "apple_contact_id, imessage_address, slack_user_id, slack_team_id,\n"
                      "gmail_address, account_key, source, category, role, created_at, updated_at,\n"
                      "slack_handle)\n"
                      "VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8, ?9, ?10, ?11, ?12, ?13, ?14, ?15, ?16)\n"
                      "ON CONFLICT(id) DO UPDATE SET\n"
                      "display_name=excluded.display_name,\n"
                      "given_name=excluded.given_name,\n"
                      "family_name=excluded.family_name,\n"
                      "apple_contact_id=excluded.apple_contact_id,\n"
                      "imessage_address=COALESCE(excluded.imessage_address, contacts.imessage_address),\n"
                      "slack_user_id=COALESCE(excluded.slack_user_id, contacts.slack_user_id),\n"
                      "slack_team_id=COALESCE(excluded.slack_team_id, contacts.slack_team_id),\n"
                      "gmail_address=COALESCE(excluded.gmail_address, contacts.gmail_address),\n"
                      "account_key=COALESCE(excluded.account_key, contacts.account_key),\n"
                      "source=excluded.source,\n"
                      "category=COALESCE(excluded.category, contacts.category),\n"
                      "role=COALESCE(excluded.role, contacts.role),\n"
                      "slack_handle=COALESCE(excluded.slack_handle, contacts.slack_handle),\n"
                      "updated_at=excluded.updated_at;");
  // The parameter numbers follow the order of the INSERT column list, with slack_handle last. A
  // new column needs its place in the list, the values, the update clause and here.
  statement.bind(1, r.id).bind(2, r.display_name).bind(3, r.given_name).bind(4, r.family_name);
  statement.bind(5, r.apple_contact_id).bind(6, r.imessage_address).bind(7, r.slack_user_id);
  statement.bind(8, r.slack_team_id).bind(9, r.gmail_address).bind(10, r.account_key).bind(11, r.source);
  statement.bind(12, r.category).bind(13, r.role).bind(14, r.created_at).bind(15, r.updated_at);
  statement.bind(16, r.slack_handle);
  return statement.run();
}

// Runs the overload above on the store's connection for a single record and does not pass its
// result on. Code that already holds the connection, or needs the result, calls the other one.
void upsert_contact(ContactStore& store, const ContactRecord& record) {
  store.with_connection([&](sqlite3* db) { upsert_contact(db, record); });
}

void delete_account_contacts(ContactStore& store, std::string_view account_key) {
  const auto key = trim_white_space(account_key);
  // Without this return, a blank key would delete the rows whose account_key is an empty text.
  // Rows with a NULL account_key are never touched, because = does not match NULL.
  if (key.empty()) return;
  store.with_connection([&](sqlite3* db) {
    Statement statement(db, "DELETE FROM contacts WHERE account_key = ?1;");
    statement.bind(1, key);
    statement.run();
  });
}

// All or nothing: text that does not parse, is not an array, or holds one item that is not a
// string gives an empty list. So ["a", 3] yields no hints, not just "a".
std::vector<std::string> parse_context_hints(const std::optional<std::string>& text) {
  if (!text) return {};
  auto parsed = json::parse_strict(*text);
  if (!parsed || !parsed->is_array()) return {};
  std::vector<std::string> hints;
  for (const auto& item : *parsed) {
    if (!item.is_string()) return {};
    hints.push_back(item.get<std::string>());
  }
  return hints;
}

// Keeps one value per contact and key, the latest one winning. The ON CONFLICT target needs a
// unique index over exactly (contact_id, key); SQLite refuses to prepare the statement without
// one.
void upsert_contact_preference(ContactStore& store, std::string_view contact_id, std::string_view key,
                               std::string_view value) {
  const auto now = store.now();
  store.with_connection([&](sqlite3* db) {
    Statement statement(db,
                        "INSERT INTO preferences (contact_id, key, value, updated_at)\n"
                        "VALUES (?1, ?2, ?3, ?4)\n"
                        "ON CONFLICT(contact_id, key) DO UPDATE SET\n"
                        "value=excluded.value, updated_at=excluded.updated_at;");
    statement.bind(1, contact_id).bind(2, key).bind(3, value).bind(4, now);
    statement.run();
  });
}

// Counts one more confirmation of this contact for the query and channel, creating the alias on
// first use, and adds the hint, if there is one, to its list.
void record_alias_confirmation(ContactStore& store, std::string_view query, std::string_view channel,
                               std::string_view contact_id, const std::optional<std::string>& hint) {
  const auto now = store.now();
  const std::string lowered = to_lower_full(query);
  // The read of the stored hints and the upsert share one hold of the lock,
  // so two confirmations of one alias at once cannot drop each other's hint.
  store.with_connection([&](sqlite3* db) {
    std::optional<std::string> previous;
    {
      // The inner block ends the read statement's life before the write to the same table begins.
      Statement read(db,
                     "SELECT context_hints FROM contact_aliases WHERE query=?1 AND channel=?2 AND contact_id=?3 "
                     "LIMIT 1;");
      read.bind(1, lowered).bind(2, channel).bind(3, contact_id);
      if (read.step() == SQLITE_ROW) previous = read.text(0);
    }
    // Starts from the stored text because the update below assigns context_hints unconditionally.
    // With no new hint the old text is written back unchanged; a NULL here would wipe it.
    std::optional<std::string> hints = previous;
    if (hint && !hint->empty()) {
      // Stored text that cannot be read as a list of strings counts as empty, so the new list then
      // holds only this hint.
      auto list = parse_context_hints(previous);
      list.emplace_back(truncate_utf8_chars(*hint, k_max_hint_chars));
      // Newest hints are at the end, so the front is dropped: five stored plus one new makes six,
      // and the oldest goes. A longer stored list is cut to five in the same step.
      if (list.size() > k_max_hints) list.erase(list.begin(), list.end() - k_max_hints);
      hints = json::dump(json::Json(list));
    }
    // A new row starts with one confirmation, no rejections and both times set to now. On conflict
    // the bare confirm_count means the stored value, so the count goes up by one, while
    // first_used_at and reject_count stay as they were.
    Statement write(db,
                    "INSERT INTO contact_aliases\n"
                    "(query, channel, contact_id, confirm_count, reject_count,\n"
                    "last_used_at, first_used_at, context_hints)\n"
                    "VALUES (?1, ?2, ?3, 1, 0, ?4, ?5, ?6)\n"
                    "ON CONFLICT(query, channel, contact_id) DO UPDATE SET\n"
                    "confirm_count = confirm_count + 1,\n"
                    "last_used_at = excluded.last_used_at,\n"
                    "context_hints = excluded.context_hints;");
    write.bind(1, lowered).bind(2, channel).bind(3, contact_id).bind(4, now).bind(5, now).bind(6, hints);
    write.run();
  });
}

// The counterpart of record_alias_confirmation. It needs no read first, since the increment
// happens inside the one statement.
void record_alias_rejection(ContactStore& store, std::string_view query, std::string_view channel,
                            std::string_view contact_id) {
  const auto now = store.now();
  const std::string lowered = to_lower_full(query);
  store.with_connection([&](sqlite3* db) {
    // NULL hints apply only to a new row. On conflict context_hints, confirm_count and
    // first_used_at are not in the update, so a rejection keeps what confirmations have gathered;
    // last_used_at moves here too.
    Statement statement(db,
                        "INSERT INTO contact_aliases\n"
                        "(query, channel, contact_id, confirm_count, reject_count,\n"
                        "last_used_at, first_used_at, context_hints)\n"
                        "VALUES (?1, ?2, ?3, 0, 1, ?4, ?5, NULL)\n"
                        "ON CONFLICT(query, channel, contact_id) DO UPDATE SET\n"
                        "reject_count = reject_count + 1,\n"
                        "last_used_at = excluded.last_used_at;");
    statement.bind(1, lowered).bind(2, channel).bind(3, contact_id).bind(4, now).bind(5, now);
    statement.run();
  });
}

std::string rejected_ids_json(const std::vector<std::string>& ids) { return json::dump(json::Json(ids)); }

// Adds a row for each choice made, with no conflict clause that would merge repeats. It does not
// touch contact_aliases, so the counts change only through the two record_alias functions.
void insert_disambiguation(ContactStore& store, std::string_view query, std::string_view channel,
                           std::string_view chosen_id, const std::vector<std::string>& rejected_ids,
                           const std::optional<std::string>& context_hint) {
  const auto now = store.now();
  const std::string rejected = rejected_ids_json(rejected_ids);
  const std::string lowered = to_lower_full(query);
  store.with_connection([&](sqlite3* db) {
    Statement statement(db,
                        "INSERT INTO disambiguations\n"
                        "(query, channel, chosen_id, rejected_ids, context_hint, timestamp)\n"
                        "VALUES (?1, ?2, ?3, ?4, ?5, ?6);");
    statement.bind(1, lowered).bind(2, channel).bind(3, chosen_id).bind(4, rejected).bind(5, context_hint);
    statement.bind(6, now);
    statement.run();
  });
}

// None means that no such alias row was read, which differs from a row with zero counts. The hints
// come back as the stored JSON text; parse_context_hints turns them into a list.
std::optional<AliasRow> read_alias(ContactStore& store, std::string_view query, std::string_view channel,
                                   std::string_view contact_id) {
  const std::string lowered = to_lower_full(query);
  return store.with_connection([&](sqlite3* db) -> std::optional<AliasRow> {
    Statement statement(db,
                        "SELECT confirm_count, reject_count, last_used_at, first_used_at, context_hints\n"
                        "FROM contact_aliases WHERE query=?1 AND channel=?2 AND contact_id=?3 LIMIT 1;");
    statement.bind(1, lowered).bind(2, channel).bind(3, contact_id);
    if (statement.step() != SQLITE_ROW) return std::nullopt;
    // Filled by position, so the order of the selected columns and of AliasRow's fields must stay
    // the same.
    return AliasRow{statement.integer(0).value_or(0), statement.integer(1).value_or(0),
                    statement.integer(2).value_or(0), statement.integer(3).value_or(0), statement.text(4)};
  });
}

// A missing row and a stored NULL both come back as none. Contact id and key are bound as given,
// without trimming or case folding, so they have to match what upsert_contact_preference was
// passed.
std::optional<std::string> read_preference(ContactStore& store, std::string_view contact_id, std::string_view key) {
  return store.with_connection([&](sqlite3* db) -> std::optional<std::string> {
    Statement statement(db, "SELECT value FROM preferences WHERE contact_id=?1 AND key=?2 LIMIT 1;");
    statement.bind(1, contact_id).bind(2, key);
    if (statement.step() != SQLITE_ROW) return std::nullopt;
    return statement.text(0);
  });
}

}  // namespace tallowmere::contacts
