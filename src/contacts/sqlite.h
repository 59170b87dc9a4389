// A thin layer over the SQLite C API for the contacts database: a prepared
// statement that finalises itself, typed binds and column reads. Every value
// from outside is bound; only fixed texts of ours are ever spliced into SQL.
#pragma once

#include <sqlite3.h>

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

namespace tallowmere::contacts {

class Statement {
 public:
  // Prepares `sql` on `db`; ok() is false when it cannot be prepared.
  Statement(sqlite3* db, std::string_view sql);
  ~Statement();
  Statement(const Statement&) = delete;
  Statement& operator=(const Statement&) = delete;

  bool ok() const { return stmt_ != nullptr && bind_ok_; }
  // Parameters are numbered from 1. A failed bind makes ok() false.
  Statement& bind(int index, std::string_view text);
  Statement& bind(int index, const std::string& text) { return bind(index, std::string_view(text)); }
  Statement& bind(int index, const char* text) { return bind(index, std::string_view(text)); }
  Statement& bind(int index, const std::optional<std::string>& text);  // NULL when absent
  Statement& bind(int index, std::int64_t value);
  Statement& bind_null(int index);

  // SQLITE_ROW, SQLITE_DONE or an error code (also when not ok()).
  int step();
  // Runs a statement that yields no rows; true on SQLITE_DONE.
  bool run();
  // Makes the statement ready to run again; the binds stay.
  void reset();

  // Column reads: a NULL or a value of another storage class reads as none.
  std::optional<std::string> text(int column) const;
  std::optional<std::int64_t> integer(int column) const;
  // The value converted to text as SQLite's own text conversion does
  // (numbers become their text); none for NULL.
  std::optional<std::string> as_text(int column) const;

  sqlite3_stmt* raw() const { return stmt_; }

 private:
  sqlite3_stmt* stmt_ = nullptr;
  bool bind_ok_ = true;
};

// Runs a batch of statements without parameters. The error text, or none.
std::optional<std::string> exec_batch(sqlite3* db, const char* sql);

}  // namespace tallowmere::contacts
