// The contacts database: the one connection of the process behind one lock,
// how the file is opened, its schema script and its stepwise migrations.
#pragma once

#include <sqlite3.h>

#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>

#include "contacts/name_index.h"
#include "util/clock.h"

namespace tallowmere::contacts {

// The schema version this program writes.
inline constexpr std::int64_t k_schema_version = 5;

struct DatabaseError {
  int code = SQLITE_ERROR;  // SQLite's extended result code
  std::string message;
  // The file is not a database or its pages are damaged.
  bool corrupt() const;
};

// One open SQLite connection, shared by reference counting. Every use takes
// the lock; the connection is never used without it.
class ContactStore {
 public:
  ~ContactStore();
  ContactStore(const ContactStore&) = delete;
  ContactStore& operator=(const ContactStore&) = delete;

  // Runs `work` with the connection while holding the lock.
  template <class F>
  decltype(auto) with_connection(F&& work) {
    std::lock_guard lock(mutex_);
    return work(db_);
  }
  // The same, with the in-memory name index of the contacts table that the
  // resolver searches; the index is only valid under the lock.
  template <class F>
  decltype(auto) with_index(F&& work) {
    std::lock_guard lock(mutex_);
    return work(db_, *index_);
  }

  // Whole Unix seconds, 0 for a clock before 1970.
  std::int64_t now() const;
  const std::filesystem::path& path() const { return path_; }

 private:
  friend std::expected<std::shared_ptr<ContactStore>, DatabaseError> open_contacts_database(
      const std::filesystem::path&, std::shared_ptr<Clock>);
  ContactStore(sqlite3* db, std::filesystem::path path, std::shared_ptr<Clock> clock);

  std::mutex mutex_;
  sqlite3* db_;
  std::filesystem::path path_;
  std::shared_ptr<Clock> clock_;
  std::unique_ptr<NameIndex> index_;
};

// Opens (creating when missing) the database at `path`: the pragmas, the
// schema script and the migrations, then a quick integrity check. The
// clock is the system clock when null.
std::expected<std::shared_ptr<ContactStore>, DatabaseError> open_contacts_database(
    const std::filesystem::path& path, std::shared_ptr<Clock> clock = nullptr);

// Brings a database of an older schema to the current one. All steps run
// in one transaction, so an interrupted migration leaves the file at the
// version it had.
std::expected<void, DatabaseError> migrate_contacts_schema(sqlite3* db);

// Whether `table` (one of our own fixed table names) has `column`.
bool table_has_column(sqlite3* db, std::string_view table, std::string_view column);

// The highest recorded schema version; 0 when none can be read.
std::int64_t stored_schema_version(sqlite3* db);

namespace testing {
// Called between the statements of a migration with a short label; lets a
// test stop a process in the middle of one. Null to remove.
void set_migration_hook(std::function<void(std::string_view step)> hook);
}  // namespace testing

}  // namespace tallowmere::contacts
