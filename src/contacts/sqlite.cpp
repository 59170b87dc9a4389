/*
 * Wraps prepared statements so that failures gather in one place instead of being checked at every
 * call. A failed prepare or bind is remembered, and step() then refuses to run. Columns may be
 * read only after step() has returned SQLITE_ROW, and before the next step or reset.
 */
#include "contacts/sqlite.h"

namespace tallowmere::contacts {

Statement::Statement(sqlite3* db, std::string_view sql) {
  if (sqlite3_prepare_v2(db, sql.data(), static_cast<int>(sql.size()), &stmt_, nullptr) != SQLITE_OK) {
    sqlite3_finalize(stmt_);
    stmt_ = nullptr;
  }
}

Statement::~Statement() { sqlite3_finalize(stmt_); }

Statement& Statement::bind(int index, std::string_view text) {
  if (stmt_ == nullptr) return *this;
  // SQLITE_TRANSIENT makes SQLite copy the text at once, so the caller's buffer may go away before
  // step().
  if (sqlite3_bind_text64(stmt_, index, text.data(), text.size(), SQLITE_TRANSIENT, SQLITE_UTF8) != SQLITE_OK) {
    bind_ok_ = false;
  }
  return *this;
}

Statement& Statement::bind(int index, const std::optional<std::string>& text) {
  if (!text) return bind_null(index);
  return bind(index, std::string_view(*text));
}

Statement& Statement::bind(int index, std::int64_t value) {
  if (stmt_ != nullptr && sqlite3_bind_int64(stmt_, index, value) != SQLITE_OK) bind_ok_ = false;
  return *this;
}

Statement& Statement::bind_null(int index) {
  if (stmt_ != nullptr && sqlite3_bind_null(stmt_, index) != SQLITE_OK) bind_ok_ = false;
  return *this;
}

int Statement::step() {
  if (!ok()) return SQLITE_MISUSE;
  return sqlite3_step(stmt_);
}

bool Statement::run() {
  int rc = step();
  while (rc == SQLITE_ROW) rc = sqlite3_step(stmt_);
  return rc == SQLITE_DONE;
}

// A failed bind is not forgotten here: ok() stays false for the rest of the object's life.
void Statement::reset() {
  if (stmt_ != nullptr) sqlite3_reset(stmt_);
}

std::optional<std::string> Statement::text(int column) const {
  // The type is tested before the text is fetched, because fetching a number as text may convert
  // the column in place.
  if (sqlite3_column_type(stmt_, column) != SQLITE_TEXT) return std::nullopt;
  const auto* bytes = reinterpret_cast<const char*>(sqlite3_column_text(stmt_, column));
  if (bytes == nullptr) return std::nullopt;
  // The byte count is asked for after the text, so it matches the UTF-8 form, and embedded NULs
  // are kept.
  return std::string(bytes, static_cast<std::size_t>(sqlite3_column_bytes(stmt_, column)));
}

std::optional<std::int64_t> Statement::integer(int column) const {
  if (sqlite3_column_type(stmt_, column) != SQLITE_INTEGER) return std::nullopt;
  return sqlite3_column_int64(stmt_, column);
}

std::optional<std::string> Statement::as_text(int column) const {
  if (sqlite3_column_type(stmt_, column) == SQLITE_NULL) return std::nullopt;
  const auto* bytes = reinterpret_cast<const char*>(sqlite3_column_text(stmt_, column));
  if (bytes == nullptr) return std::nullopt;
  return std::string(bytes, static_cast<std::size_t>(sqlite3_column_bytes(stmt_, column)));
}

std::optional<std::string> exec_batch(sqlite3* db, const char* sql) {
  char* message = nullptr;
  if (sqlite3_exec(db, sql, nullptr, nullptr, &message) == SQLITE_OK) return std::nullopt;
  // The message belongs to SQLite, so it is copied before being freed; sqlite3_free accepts null.
  std::string text = message != nullptr ? message : sqlite3_errmsg(db);
  sqlite3_free(message);
  return text;
}

}  // namespace tallowmere::contacts
