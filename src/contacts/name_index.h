// An in-memory copy of the contacts' names, kept in table order, so that a
// resolution does not scan the whole table through SQL for every name.
//
// It answers the resolver's two scans exactly as the statements would:
// "lower(name) LIKE '%q%'" over the three name columns (the database's
// lower() folds only A-Z) and the first rows of the table for the
// typo-tolerant scan. It is rebuilt after any change to the contacts table:
// changes on our connection mark it stale through temporary triggers, and
// commits of other connections show in the database's data version.
#pragma once

#include <sqlite3.h>

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace tallowmere::contacts {

// The address column a channel requires (the rows the channel's filter lets
// through).
enum class AddressField : std::uint8_t { None, Imessage, Slack, Gmail };

// A name split into words: each word a run of code points.
using NameWords = std::vector<std::u32string>;

class NameIndex {
 public:
  explicit NameIndex(sqlite3* db);
  ~NameIndex();
  NameIndex(const NameIndex&) = delete;
  NameIndex& operator=(const NameIndex&) = delete;

  // Brings the copy up to date. False when it cannot answer exactly (the
  // table could not be read, or a name is not valid UTF-8); the caller then
  // runs the statement itself.
  bool refresh();

  // Row ids of the first `limit` rows, in table order, that have `field`
  // and one of whose lower-cased names contains `needle`. The needle must be
  // non-empty and free of "%", "_" and NUL (those change what LIKE does).
  std::vector<std::int64_t> substring_rows(std::string_view needle, AddressField field, std::size_t limit) const;

  // Visits the first `limit` rows, in table order, that have `field`: their
  // row id and the words of their Unicode lower-cased display, given and
  // family names (in that order; names that are not text give none).
  // `visit` returns false to stop.
  template <class F>
  void scan_words(AddressField field, std::size_t limit, F&& visit) {
    std::size_t seen = 0;
    for (std::size_t row = 0; row < rows_.size() && seen < limit; ++row) {
      if (!has_field(row, field)) continue;
      ++seen;
      if (!visit(rows_[row].rowid, words_of(row))) return;
    }
  }

  void mark_stale() { stale_ = true; }
  std::size_t size() const { return rows_.size(); }

 private:
  struct Row {
    std::int64_t rowid = 0;
    std::uint32_t start = 0;  // offset of the row's names in text_
    std::uint8_t flags = 0;
  };
  bool has_field(std::size_t row, AddressField field) const;
  const NameWords& words_of(std::size_t row);
  bool rebuild();
  std::optional<std::int64_t> data_version() const;

  sqlite3* db_;
  bool stale_ = true;
  bool exact_ = false;
  std::int64_t data_version_ = -1;
  // Per row: display, given and family name lower-cased A-Z only, each
  // followed by NUL; a needle without NUL never matches across names.
  std::string text_;
  std::vector<Row> rows_;
  std::vector<std::uint32_t> starts_;  // rows_[i].start, for the search
  std::vector<std::optional<NameWords>> words_;  // filled on first use
};

// Splits a text into words: maximal runs of letters and numbers (a
// combining mark that follows one belongs to its word); words shorter than
// two code points are dropped.
NameWords split_name_words(std::string_view text);

}  // namespace tallowmere::contacts
