/*
 * Holds the names of all contacts in memory as one lower-cased byte buffer, for substring search
 * and for splitting into words without querying the table each time. Temporary triggers mark the
 * copy stale when this connection changes the table, and SQLite's data version reveals commits by
 * other connections. Callers run refresh before searching: it rebuilds a stale copy and answers
 * whether the copy can stand in for the table exactly. Row numbers are positions in that copy and
 * lose their meaning at the next rebuild.
 */
#include "contacts/name_index.h"

#include <unicode/uchar.h>
#include <unicode/utf8.h>

#include <algorithm>
#include <cstring>

#include "contacts/sqlite.h"
#include "util/text.h"

namespace tallowmere::contacts {

namespace {

// The first three bits say that the address column is not NULL, the last three that the name
// column holds text and not some other type.
constexpr std::uint8_t k_has_imessage = 1;
constexpr std::uint8_t k_has_slack = 2;
constexpr std::uint8_t k_has_gmail = 4;
constexpr std::uint8_t k_display_text = 8;
constexpr std::uint8_t k_given_text = 16;
constexpr std::uint8_t k_family_text = 32;

// The database's lower(): A-Z only.
void append_ascii_lower(std::string& out, std::string_view text) {
  // Bytes of multi-byte characters lie outside A-Z and pass through unchanged, so the length stays
  // the same.
  for (char c : text) out.push_back(c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c);
}

bool is_word_start(UChar32 c) { return u_isUAlphabetic(c) || u_charType(c) == U_DECIMAL_DIGIT_NUMBER ||
                                       u_charType(c) == U_LETTER_NUMBER || u_charType(c) == U_OTHER_NUMBER; }

// Combining marks continue a word but never start one, so a letter followed by a separate accent
// stays in one piece.
bool is_mark(UChar32 c) {
  const auto type = u_charType(c);
  return type == U_NON_SPACING_MARK || type == U_COMBINING_SPACING_MARK || type == U_ENCLOSING_MARK;
}

// The temporary triggers call this on every change to the contacts table
// made through our connection.
void mark_index_stale(sqlite3_context* context, int, sqlite3_value**) {
  static_cast<NameIndex*>(sqlite3_user_data(context))->mark_stale();
  sqlite3_result_null(context);
}

}  // namespace

// Case is kept, and words of a single code point are dropped: "J. O'Neil" gives just "Neil".
NameWords split_name_words(std::string_view text) {
  NameWords words;
  std::u32string word;
  auto flush = [&] {
    if (word.size() >= 2) words.push_back(word);
    word.clear();
  };
  const auto* bytes = reinterpret_cast<const std::uint8_t*>(text.data());
  const auto length = static_cast<std::int32_t>(text.size());
  std::int32_t i = 0;
  while (i < length) {
    UChar32 c = 0;
    U8_NEXT(bytes, i, length, c);
    // Ill-formed bytes become U+FFFD, which is neither letter, digit nor mark and so ends the
    // word.
    if (c < 0) c = 0xFFFD;
    if (is_word_start(c) || (!word.empty() && is_mark(c))) {
      word.push_back(static_cast<char32_t>(c));
    } else {
      flush();
    }
  }
  flush();
  return words;
}

NameIndex::NameIndex(sqlite3* db) : db_(db) {
  // The function keeps this raw pointer, so the index must stay at one address for as long as the
  // triggers can fire.
  sqlite3_create_function_v2(db_, "tallowmere_contacts_changed", 0, SQLITE_UTF8, this, &mark_index_stale, nullptr,
                             nullptr, nullptr);
  // Temporary triggers live only in this connection and never reach the file.
  for (const char* sql : {
           "CREATE TEMP TRIGGER IF NOT EXISTS tm_contacts_ins AFTER INSERT ON main.contacts "
           "BEGIN SELECT tallowmere_contacts_changed(); END;",
           "CREATE TEMP TRIGGER IF NOT EXISTS tm_contacts_upd AFTER UPDATE ON main.contacts "
           "BEGIN SELECT tallowmere_contacts_changed(); END;",
           "CREATE TEMP TRIGGER IF NOT EXISTS tm_contacts_del AFTER DELETE ON main.contacts "
           "BEGIN SELECT tallowmere_contacts_changed(); END;",
       }) {
    if (exec_batch(db_, sql)) stale_ = true;
  }
}

NameIndex::~NameIndex() = default;

// SQLite changes this number when another connection commits, not for changes made through this
// one; the triggers cover those.
std::optional<std::int64_t> NameIndex::data_version() const {
  Statement statement(db_, "PRAGMA data_version;");
  if (statement.step() != SQLITE_ROW) return std::nullopt;
  return statement.integer(0);
}

bool NameIndex::refresh() {
  const auto version = data_version();
  if (!version) return false;
  if (*version != data_version_) stale_ = true;
  if (stale_) {
    // Version and flag are settled before the rebuild, so a failed one is remembered too: refresh
    // keeps answering false until the table changes again, without rescanning on each call.
    data_version_ = *version;
    stale_ = false;
    exact_ = rebuild();
  }
  return exact_;
}

// Each row adds its display, given and family name, each ended by a NUL, with a missing one left
// empty. "Ana Silva", NULL, "Silva" takes 9+1, 0+1 and 5+1 bytes, so the next row starts at 17.
bool NameIndex::rebuild() {
  text_.clear();
  rows_.clear();
  starts_.clear();
  words_.clear();
  // The table in its own order, as a statement without ORDER BY scans it.
  Statement statement(db_,
                      "SELECT rowid, display_name, given_name, family_name, imessage_address IS NOT NULL,"
                      " slack_user_id IS NOT NULL, gmail_address IS NOT NULL FROM contacts;");
  if (!statement.ok()) return false;
  bool valid = true;
  int rc = SQLITE_ROW;
  while ((rc = statement.step()) == SQLITE_ROW) {
    Row row;
    row.rowid = sqlite3_column_int64(statement.raw(), 0);
    row.start = static_cast<std::uint32_t>(text_.size());
    if (sqlite3_column_int(statement.raw(), 4) != 0) row.flags |= k_has_imessage;
    if (sqlite3_column_int(statement.raw(), 5) != 0) row.flags |= k_has_slack;
    if (sqlite3_column_int(statement.raw(), 6) != 0) row.flags |= k_has_gmail;
    constexpr std::uint8_t text_flags[] = {k_display_text, k_given_text, k_family_text};
    for (int column = 1; column <= 3; ++column) {
      if (sqlite3_column_type(statement.raw(), column) == SQLITE_TEXT) row.flags |= text_flags[column - 1];
      const auto name = statement.as_text(column);
      if (name) {
        // LIKE compares characters; bytes stand for them only in valid UTF-8,
        // and a NUL inside a name would end it early for the statement.
        if (!is_valid_utf8(*name) || name->find('\0') != std::string::npos) valid = false;
        append_ascii_lower(text_, *name);
      }
      // The NUL keeps a search text without one from matching across two names or two rows.
      text_.push_back('\0');
    }
    // Row starts are stored in 32 bits.
    if (text_.size() > UINT32_MAX) return false;
    rows_.push_back(row);
    starts_.push_back(row.start);
  }
  // Any other ending means the scan broke off and the copy is incomplete.
  if (rc != SQLITE_DONE) return false;
  // Leaves an empty slot per row; words_of fills it on first use.
  words_.resize(rows_.size());
  return valid;
}

bool NameIndex::has_field(std::size_t row, AddressField field) const {
  switch (field) {
    case AddressField::None: return true;
    case AddressField::Imessage: return (rows_[row].flags & k_has_imessage) != 0;
    case AddressField::Slack: return (rows_[row].flags & k_has_slack) != 0;
    case AddressField::Gmail: return (rows_[row].flags & k_has_gmail) != 0;
  }
  return true;
}

// Answers row ids in table order, each row at most once. The needle is compared byte for byte with
// lowered text, so a capital A-Z in it never matches.
std::vector<std::int64_t> NameIndex::substring_rows(std::string_view needle, AddressField field,
                                                    std::size_t limit) const {
  std::vector<std::int64_t> found;
  if (needle.empty()) return found;
  const char* begin = text_.data();
  std::size_t from = 0;
  while (found.size() < limit && from < text_.size()) {
    const void* hit = memmem(begin + from, text_.size() - from, needle.data(), needle.size());
    if (hit == nullptr) break;
    const auto at = static_cast<std::uint32_t>(static_cast<const char*>(hit) - begin);
    // The row holding the hit is the one before the first start beyond it. With starts 0, 17 and
    // 30, a hit at 20 finds index 2 and so row 1.
    const auto next = std::upper_bound(starts_.begin(), starts_.end(), at);
    const auto row = static_cast<std::size_t>(next - starts_.begin()) - 1;
    if (has_field(row, field)) found.push_back(rows_[row].rowid);
    // Continues at the next row, whether or not this one was accepted, so a second hit in the same
    // row can't list it twice.
    from = row + 1 < rows_.size() ? starts_[row + 1] : text_.size();
  }
  return found;
}

// Splits a row's names once and keeps the result; the returned reference holds until the next
// rebuild.
const NameWords& NameIndex::words_of(std::size_t row) {
  auto& slot = words_[row];
  if (slot) return *slot;
  NameWords words;
  const char* cursor = text_.data() + rows_[row].start;
  constexpr std::uint8_t text_flags[] = {k_display_text, k_given_text, k_family_text};
  for (auto flag : text_flags) {
    const std::string_view name(cursor);
    // Moves on before the type check, so a skipped value still leaves the cursor at the next name.
    cursor += name.size() + 1;
    // Only text values count as names here, as the row's record reads them.
    if ((rows_[row].flags & flag) == 0) continue;
    // A-Z were lowered already; the full mapping of the rest gives the same
    // text as lowering the original name.
    for (auto& word : split_name_words(to_lower_full(name))) words.push_back(std::move(word));
  }
  slot = std::move(words);
  return *slot;
}

}  // namespace tallowmere::contacts
