#include "contacts/store.h"

#include <algorithm>

#include "contacts/sqlite.h"

namespace tallowmere::contacts {

namespace {

// These run before the first BEGIN because SQLite ignores a change of foreign_keys inside a
// transaction. That setting belongs to the connection and is needed for the ON DELETE CASCADE
// rules below. The busy timeout is in milliseconds, so a locked file is waited on for up to two
// seconds.
constexpr const char* k_pragmas =
    "PRAGMA journal_mode=WAL;PRAGMA synchronous=NORMAL;PRAGMA foreign_keys=ON;PRAGMA busy_timeout=2000;";

// This runs on every open, and IF NOT EXISTS leaves older tables as they are. A new file is
// recorded as version 1 and then goes through all the migrations. It already has account_key,
// slack_handle and is_self, so only category and role are added to it; a column added here needs a
// migration step too, or older files will lack it.
constexpr const char* k_schema_script = R"sql(
CREATE TABLE IF NOT EXISTS contacts (
  id TEXT PRIMARY KEY,
  display_name TEXT NOT NULL,
  given_name TEXT,
  family_name TEXT,
  apple_contact_id TEXT,
  imessage_address TEXT,
  slack_user_id TEXT,
  slack_team_id TEXT,
  slack_handle TEXT,
  gmail_address TEXT,
  account_key TEXT,
  source TEXT NOT NULL,
  created_at INTEGER NOT NULL,
  updated_at INTEGER NOT NULL
);
CREATE INDEX IF NOT EXISTS idx_contacts_apple ON contacts(apple_contact_id);
CREATE INDEX IF NOT EXISTS idx_contacts_display_name ON contacts(display_name COLLATE NOCASE);
CREATE INDEX IF NOT EXISTS idx_contacts_given ON contacts(given_name COLLATE NOCASE);
CREATE TABLE IF NOT EXISTS contact_aliases (
  query TEXT NOT NULL,
  channel TEXT NOT NULL,
  contact_id TEXT NOT NULL,
  confirm_count INTEGER NOT NULL DEFAULT 0,
  reject_count INTEGER NOT NULL DEFAULT 0,
  last_used_at INTEGER NOT NULL,
  first_used_at INTEGER NOT NULL,
  context_hints TEXT,
  PRIMARY KEY (query, channel, contact_id),
  FOREIGN KEY (contact_id) REFERENCES contacts(id) ON DELETE CASCADE
);
CREATE INDEX IF NOT EXISTS idx_aliases_query_channel
  ON contact_aliases(query, channel, last_used_at DESC);
CREATE TABLE IF NOT EXISTS disambiguations (
  query TEXT NOT NULL,
  channel TEXT NOT NULL,
  chosen_id TEXT NOT NULL,
  rejected_ids TEXT NOT NULL,
  context_hint TEXT,
  timestamp INTEGER NOT NULL
);
CREATE TABLE IF NOT EXISTS preferences (
  contact_id TEXT NOT NULL,
  key TEXT NOT NULL,
  value TEXT NOT NULL,
  updated_at INTEGER NOT NULL,
  is_self INTEGER NOT NULL DEFAULT 0,
  PRIMARY KEY (contact_id, key),
  FOREIGN KEY (contact_id) REFERENCES contacts(id) ON DELETE CASCADE
);
CREATE TABLE IF NOT EXISTS schema_version (
  version INTEGER PRIMARY KEY
);
INSERT OR IGNORE INTO schema_version VALUES (1);
)sql";

std::function<void(std::string_view)>& migration_hook() {
  static std::function<void(std::string_view)> hook;
  return hook;
}

// Call this before the next statement on the same connection, because the code is that of the
// latest call. Without a connection the code is SQLITE_CANTOPEN.
DatabaseError error_of(sqlite3* db, std::string message = {}) {
  DatabaseError error;
  error.code = db != nullptr ? sqlite3_extended_errcode(db) : SQLITE_CANTOPEN;
  error.message = message.empty() && db != nullptr ? sqlite3_errmsg(db) : std::move(message);
  return error;
}

// One step of a migration; the hook lets a test interrupt between steps.
std::expected<void, DatabaseError> run_step(sqlite3* db, std::string_view label, const char* sql) {
  if (auto& hook = migration_hook()) hook(label);
  if (auto failed = exec_batch(db, sql)) return std::unexpected(error_of(db, *failed));
  return {};
}

// Each block compares with the version found at the start, so a file at version 3 runs the blocks
// for 4 and 5. Within a block the column comes before the index that names it, and the version row
// goes in last. The caller supplies the transaction.
std::expected<void, DatabaseError> migrate_steps(sqlite3* db, std::int64_t version) {
  if (version < 2) {
    // Earlier builds could leave category and role behind without recording
    // version 2; adding a column twice would fail the whole open, so each
    // is added only when missing.
    if (!table_has_column(db, "contacts", "category")) {
      if (auto done = run_step(db, "2:category", "ALTER TABLE contacts ADD COLUMN category TEXT;"); !done) return done;
    }
    if (!table_has_column(db, "contacts", "role")) {
      if (auto done = run_step(db, "2:role", "ALTER TABLE contacts ADD COLUMN role TEXT;"); !done) return done;
    }
    if (auto done = run_step(db, "2:index",
                             "CREATE INDEX IF NOT EXISTS idx_contacts_category ON contacts(category);\n"
                             "INSERT OR IGNORE INTO schema_version VALUES (2);");
        !done) {
      return done;
    }
  }
  if (version < 3) {
    if (!table_has_column(db, "preferences", "is_self")) {
      if (auto done = run_step(db, "3:is_self",
                               "ALTER TABLE preferences ADD COLUMN is_self INTEGER NOT NULL DEFAULT 0;");
          !done) {
        return done;
      }
    }
    if (auto done = run_step(db, "3:index",
                             "CREATE INDEX IF NOT EXISTS idx_preferences_is_self ON preferences(is_self);\n"
                             "INSERT OR IGNORE INTO schema_version VALUES (3);");
        !done) {
      return done;
    }
  }
  if (version < 4) {
    if (!table_has_column(db, "contacts", "account_key")) {
      if (auto done = run_step(db, "4:account_key", "ALTER TABLE contacts ADD COLUMN account_key TEXT;"); !done) {
        return done;
      }
    }
    if (auto done = run_step(db, "4:index",
                             "CREATE INDEX IF NOT EXISTS idx_contacts_account_key ON contacts(account_key);\n"
                             "INSERT OR IGNORE INTO schema_version VALUES (4);");
        !done) {
      return done;
    }
  }
  if (version < 5) {
    if (!table_has_column(db, "contacts", "slack_handle")) {
      if (auto done = run_step(db, "5:slack_handle", "ALTER TABLE contacts ADD COLUMN slack_handle TEXT;"); !done) {
        return done;
      }
    }
    if (auto done = run_step(db, "5:version", "INSERT OR IGNORE INTO schema_version VALUES (5);"); !done) return done;
  }
  return {};
}

// The first row of a one-value statement, as text.
std::optional<std::string> single_text(sqlite3* db, const char* sql) {
  Statement statement(db, sql);
  // A statement that could not be prepared also ends here, so a bad query and an empty result both
  // read as none.
  if (statement.step() != SQLITE_ROW) return std::nullopt;
  return statement.as_text(0);
}

}  // namespace

bool DatabaseError::corrupt() const {
  // An extended code keeps its primary code in the low byte. SQLITE_CORRUPT_INDEX is 779, and 779
  // & 0xff is 11, which is SQLITE_CORRUPT.
  const int primary = code & 0xff;
  return primary == SQLITE_CORRUPT || primary == SQLITE_NOTADB;
}

ContactStore::ContactStore(sqlite3* db, std::filesystem::path path, std::shared_ptr<Clock> clock)
    : db_(db), path_(std::move(path)), clock_(clock ? std::move(clock) : system_clock()),
      index_(std::make_unique<NameIndex>(db)) {}

ContactStore::~ContactStore() {
  // The index was built on this connection, so it goes before the connection is closed.
  index_.reset();
  sqlite3_close_v2(db_);
}

std::int64_t ContactStore::now() const { return std::max<std::int64_t>(clock_->unix_seconds(), 0); }

bool table_has_column(sqlite3* db, std::string_view table, std::string_view column) {
  Statement statement(db, "PRAGMA table_info(" + std::string(table) + ");");
  if (!statement.ok()) return false;
  while (statement.step() == SQLITE_ROW) {
    if (statement.text(1) == column) return true;
  }
  return false;
}

std::int64_t stored_schema_version(sqlite3* db) {
  // MAX over an empty table still yields one row, holding NULL, which becomes 0. If the table is
  // missing, the statement cannot be prepared and step() does not return a row.
  Statement statement(db, "SELECT MAX(version) FROM schema_version;");
  if (statement.step() != SQLITE_ROW) return 0;
  return statement.integer(0).value_or(0);
}

std::expected<void, DatabaseError> migrate_contacts_schema(sqlite3* db) {
  // This is read before the write lock is taken. If another process migrates in between, the
  // column tests and the OR IGNORE inserts turn the repeated steps into no-ops. A file newer than
  // this program is left untouched.
  const std::int64_t version = stored_schema_version(db);
  if (version >= k_schema_version) return {};
  // One transaction for the whole chain: a crash or a kill part-way leaves
  // the file exactly as it was, and the next start begins again.
  if (auto failed = exec_batch(db, "BEGIN IMMEDIATE;")) return std::unexpected(error_of(db, *failed));
  auto migrated = migrate_steps(db, version);
  if (migrated) {
    if (auto& hook = migration_hook()) hook("commit");
    if (auto failed = exec_batch(db, "COMMIT;")) migrated = std::unexpected(error_of(db, *failed));
  }
  // This also covers a failed COMMIT, which can leave the transaction open. The error was captured
  // earlier, so the rollback cannot overwrite it.
  if (!migrated) exec_batch(db, "ROLLBACK;");
  return migrated;
}

std::expected<std::shared_ptr<ContactStore>, DatabaseError> open_contacts_database(const std::filesystem::path& path,
                                                                                   std::shared_ptr<Clock> clock) {
  sqlite3* db = nullptr;
  // NOMUTEX turns off SQLite's own locking of the connection, so ContactStore's mutex is what
  // keeps threads apart.
  const int flags = SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_URI | SQLITE_OPEN_NOMUTEX;
  if (sqlite3_open_v2(path.c_str(), &db, flags, nullptr) != SQLITE_OK) {
    // SQLite usually returns a handle even when opening fails; it carries the error and still has
    // to be closed.
    auto error = error_of(db);
    sqlite3_close_v2(db);
    return std::unexpected(std::move(error));
  }
  sqlite3_extended_result_codes(db, 1);
  auto fail = [db](std::string message) {
    auto error = error_of(db, std::move(message));
    sqlite3_close_v2(db);
    return std::unexpected(std::move(error));
  };
  if (auto failed = exec_batch(db, k_pragmas)) return fail(*failed);
  // A file that the process may not write (or that WAL mode cannot be set
  // on) opens read-only under SQLite's rules; writes would then be dropped
  // one by one, so it is refused as a whole instead.
  if (sqlite3_db_readonly(db, "main") == 1) {
    sqlite3_close_v2(db);
    return std::unexpected(DatabaseError{SQLITE_READONLY, "attempt to write a readonly database"});
  }
  // The schema script as one unit: a half-created schema is never left.
  if (auto failed = exec_batch(db, "BEGIN IMMEDIATE;")) return fail(*failed);
  // The batch stops at its first failing statement with the transaction still open, hence the
  // explicit rollback.
  if (auto failed = exec_batch(db, k_schema_script)) {
    auto error = error_of(db, *failed);
    exec_batch(db, "ROLLBACK;");
    sqlite3_close_v2(db);
    return std::unexpected(std::move(error));
  }
  if (auto failed = exec_batch(db, "COMMIT;")) return fail(*failed);
  // Migrations rely on the version table and the base tables that the script has just ensured.
  if (auto migrated = migrate_contacts_schema(db); !migrated) {
    sqlite3_close_v2(db);
    return std::unexpected(std::move(migrated.error()));
  }
  // Damage inside the file (a valid header over broken pages) shows only
  // when those pages are read; find it now rather than as missing contacts.
  if (auto check = single_text(db, "PRAGMA quick_check(1);"); check != "ok") {
    sqlite3_close_v2(db);
    return std::unexpected(DatabaseError{SQLITE_CORRUPT, "integrity check failed: " + check.value_or("no answer")});
  }
  // The constructor is private, which std::make_shared cannot reach. From here on the store owns
  // the connection.
  return std::shared_ptr<ContactStore>(new ContactStore(db, path, std::move(clock)));
}

namespace testing {
void set_migration_hook(std::function<void(std::string_view step)> hook) { migration_hook() = std::move(hook); }
}  // namespace testing

}  // namespace tallowmere::contacts
