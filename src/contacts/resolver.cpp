/*
 * Turns a typed name and a channel into one contact, a short list of choices or nothing, and sets
 * up the process-wide object that holds the contact store. A query is lowercased, looked up among
 * learned aliases and by substring in names, cleared of duplicate addresses and handed to the
 * ranker. When that finds no candidate, a typo-tolerant word scan orders contacts by edit distance
 * instead. Both name searches use the store's in-memory index when it can answer and SQL
 * otherwise; the two paths have to agree, so limits and filters change together. Setup has to
 * register a resolver first: until then lookups find nothing.
 */
#include "contacts/resolver.h"

#include <algorithm>
#include <array>
#include <map>
#include <system_error>

#include "contacts/sqlite.h"
#include "util/fs.h"
#include "util/log.h"
#include "util/text.h"

namespace tallowmere::contacts {

namespace {

constexpr std::string_view k_target = "contacts";
// Has to equal the LIMIT 50 written out in name_rows_sql, or the index and the statement would
// return different numbers of rows.
constexpr std::size_t k_name_rows_limit = 50;
// The statement path of fuzzy_hits spells this number out as LIMIT 5000; keep both equal.
constexpr std::size_t k_fuzzy_scan_limit = 5000;
constexpr std::size_t k_fuzzy_match_limit = 50;
constexpr std::size_t k_max_choices = 3;
constexpr std::size_t k_max_word_distance = 2;

// A static inside a function is built on first use, so registration works even from another file's
// static initializer.
std::mutex& registry_mutex() {
  static std::mutex mutex;
  return mutex;
}
// Hands out a bare reference to the slot, so the caller has to hold registry_mutex for as long as
// it reads or writes through it.
std::shared_ptr<ContactResolver>& registry() {
  static std::shared_ptr<ContactResolver> resolver;
  return resolver;
}

// A channel not listed here has no address field: channel_filter_sql then lets every contact
// through and without_duplicates returns its list as it is. find_contact_by_address differs, as it
// treats such a channel like iMessage.
AddressField address_field(std::string_view channel) {
  if (channel == "sms" || channel == "imessage") return AddressField::Imessage;
  if (channel == "slack") return AddressField::Slack;
  if (channel == "gmail" || channel == "calendar") return AddressField::Gmail;
  return AddressField::None;
}

// The result points into the contact, or to a static empty value, so it must not outlive the
// contact it was taken from.
const std::optional<std::string>& address_of(const ContactRecord& contact, AddressField field) {
  static const std::optional<std::string> none;
  switch (field) {
    case AddressField::Imessage: return contact.imessage_address;
    case AddressField::Slack: return contact.slack_user_id;
    case AddressField::Gmail: return contact.gmail_address;
    case AddressField::None: break;
  }
  return none;
}

// Words are written in lower case because the hint is lowercased before the search. The order of
// the lists has no effect on the answer, since a tie for first place gives no category.
struct KeywordList {
  ContactCategory category;
  std::vector<std::string_view> words;
};

const std::array<KeywordList, 3>& category_keywords() {
  static const std::array<KeywordList, 3> lists = {{
      {ContactCategory::Work,
       {"meeting", "meetings", "deck", "slide", "deliverable", "deadline", "eod", "cob", "sprint", "ticket", "pr",
        "code review", "client", "demo", "kickoff", "standup", "1:1", "sync", "review", "rfc", "spec",
        "design doc", "doc", "project", "milestone", "okrs", "kpis", "report", "metrics", "dashboard", "analysis",
        "proposal", "contract", "invoice", "quarter", "fy", "ship", "launch", "deploy", "release", "incident",
        "outage", "sla", "rca", "interview", "hire", "candidate", "offer letter", "boss", "team", "department",
        "manager", "engineer", "designer", "marketing", "sales", "eng", "ops"}},
      {ContactCategory::Personal,
       {"love", "miss you", "miss u", "dinner", "movie", "weekend", "brunch", "drinks", "beer", "wine", "party",
        "hangout", "hang", "date", "dating", "boyfriend", "girlfriend", "bf", "gf", "cute", "sexy", "babe", "honey",
        "sweetie", "darling", "tonight", "tmrw", "tomorrow night", "this weekend", "see you soon", "ily",
        "love ya"}},
      {ContactCategory::Family,
       {"mom", "mum", "dad", "father", "mother", "parents", "sister", "brother", "sis", "bro", "grandma", "grandpa",
        "nana", "papa", "auntie", "aunt", "uncle", "cousin", "kid", "kids", "baby", "school pickup", "doctor",
        "hospital", "appointment"}},
  }};
  return lists;
}

// The tail follows the last column directly, so it has to bring its own leading space or comma.
// With the prefix "c.", the list becomes "c.id, c.display_name" and so on, which keeps column
// names unambiguous in a join.
std::string select_contacts(std::string_view tail, std::string_view prefix = {}) {
  std::string sql = "SELECT ";
  if (prefix.empty()) {
    sql += k_contact_columns;
  } else {
    // The same list with every column qualified by the table's alias.
    std::string_view rest = k_contact_columns;
    bool first = true;
    while (!rest.empty()) {
      const auto comma = rest.find(',');
      auto name = trim_white_space(rest.substr(0, comma));
      if (!first) sql += ", ";
      sql += prefix;
      sql += name;
      first = false;
      // The last name has no comma after it. Leaving here is required: npos + 1 wraps to 0, so
      // remove_prefix would remove nothing and the loop would not end.
      if (comma == std::string_view::npos) break;
      rest.remove_prefix(comma + 1);
    }
  }
  sql += tail;
  return sql;
}

// Resetting first lets one prepared statement serve a whole list of rowids. A row that is gone and
// a failed step both give none, and the callers skip that row.
std::optional<ContactRecord> record_by_rowid(Statement& statement, std::int64_t rowid) {
  statement.reset();
  statement.bind(1, rowid);
  if (statement.step() != SQLITE_ROW) return std::nullopt;
  return contact_row_to_record(statement);
}

// The name search by the statement itself.
std::vector<ContactRecord> name_rows_sql(sqlite3* db, std::string_view q, std::string_view channel) {
  std::vector<ContactRecord> rows;
  // The query "ann" becomes "%ann%". The query has to be lowercase already, because only the
  // columns are lowercased in the statement.
  const std::string pattern = "%" + std::string(q) + "%";
  // The parentheses keep the channel filter applied to all three name tests; without them AND
  // would bind to the family name alone. The filter is one of the fixed texts, so the channel's
  // own text does not enter the SQL.
  Statement statement(db, select_contacts(std::string(" FROM contacts\n"
                                                      "WHERE (lower(display_name) LIKE ?1\n"
                                                      "OR lower(given_name) LIKE ?2\n"
                                                      "OR lower(family_name) LIKE ?3)\n"
                                                      "AND ") +
                                          std::string(channel_filter_sql(channel)) + "\nLIMIT 50;"));
  statement.bind(1, pattern).bind(2, pattern).bind(3, pattern);
  while (statement.step() == SQLITE_ROW) rows.push_back(contact_row_to_record(statement));
  return rows;
}

// Whether the in-memory index can stand in for the statement: "%" and "_"
// are wildcards to LIKE, a NUL ends the pattern, and a pattern over the
// database's length limit fails the statement.
bool index_can_answer(sqlite3* db, std::string_view q) {
  // The explicit length 3 keeps the NUL in the searched set; built from the literal alone, the
  // view would end before it.
  if (q.empty() || q.find_first_of(std::string_view("%_\0", 3)) != std::string_view::npos) return false;
  // Passing -1 reads the limit without changing it.
  const int limit = sqlite3_limit(db, SQLITE_LIMIT_LIKE_PATTERN_LENGTH, -1);
  // The two extra bytes are the percent signs around the query: with a limit of 100, a query of 98
  // bytes still fits.
  return q.size() + 2 <= static_cast<std::size_t>(limit);
}

// The index yields only rowids; the records are read from the table, so both paths return rows
// built by contact_row_to_record. If the index cannot be refreshed, the statement answers instead.
std::vector<ContactRecord> name_rows(sqlite3* db, NameIndex& index, std::string_view q, std::string_view channel) {
  if (!index_can_answer(db, q) || !index.refresh()) return name_rows_sql(db, q, channel);
  std::vector<ContactRecord> rows;
  Statement by_rowid(db, select_contacts(" FROM contacts WHERE rowid = ?1;"));
  for (auto rowid : index.substring_rows(q, address_field(channel), k_name_rows_limit)) {
    if (auto record = record_by_rowid(by_rowid, rowid)) rows.push_back(std::move(*record));
  }
  return rows;
}

// Stops as soon as the distance must exceed `bound`; bound + 1 then.
std::size_t bounded_distance(std::u32string_view a, std::u32string_view b, std::size_t bound) {
  // The two rows are kept per thread to spare an allocation for each word pair. Old contents do no
  // harm, as each cell is written before it is read.
  thread_local std::vector<std::size_t> previous, current;
  previous.resize(b.size() + 1);
  current.resize(b.size() + 1);
  // Row zero: making the first j characters of b out of nothing takes j insertions.
  for (std::size_t j = 0; j <= b.size(); ++j) previous[j] = j;
  for (std::size_t i = 1; i <= a.size(); ++i) {
    current[0] = i;
    std::size_t row_min = current[0];
    for (std::size_t j = 1; j <= b.size(); ++j) {
      const std::size_t substitute = previous[j - 1] + (a[i - 1] == b[j - 1] ? 0 : 1);
      current[j] = std::min({previous[j] + 1, current[j - 1] + 1, substitute});
      row_min = std::min(row_min, current[j]);
    }
    // Later rows cannot fall below the smallest value of this one, so the result is already known
    // to exceed the bound. A run that gets to the end may also return more than bound + 1, so
    // callers should test with <=, not for equality.
    if (row_min > bound) return bound + 1;
    // After the swap the finished row is in previous, which is why the result is read from there.
    // With an empty a the loop does not run and row zero gives b's length.
    std::swap(previous, current);
  }
  return previous[b.size()];
}

bool words_match(std::u32string_view query_word, std::u32string_view name_word) {
  if (query_word == name_word) return true;
  // Words of up to three code points have to be equal: two edits would turn "tom" into "tia". So
  // "jon" does not match "john" either.
  if (query_word.size() <= 3 || name_word.size() <= 3) return false;
  const auto longer = std::max(query_word.size(), name_word.size());
  const auto shorter = std::min(query_word.size(), name_word.size());
  // The distance is at least the difference in length, so this cheap test spares the full
  // computation. "maria" and "mariana" differ by 2 and go on to match with two insertions.
  if (longer - shorter > k_max_word_distance) return false;
  return bounded_distance(query_word, name_word, k_max_word_distance) <= k_max_word_distance;
}

// The query's distinct words and how often each occurs: a repeated word
// matches as its first copy does, so it is compared once.
struct QueryWords {
  // Runs parallel to counts: counts[i] belongs to words[i], in order of first occurrence.
  std::vector<std::u32string> words;
  std::vector<std::size_t> counts;
};

// "anna lee anna" gives the words anna and lee with the counts 2 and 1.
QueryWords distinct_words(const NameWords& words) {
  QueryWords out;
  for (const auto& word : words) {
    auto at = std::find(out.words.begin(), out.words.end(), word);
    if (at == out.words.end()) {
      out.words.push_back(word);
      out.counts.push_back(1);
    } else {
      ++out.counts[static_cast<std::size_t>(at - out.words.begin())];
    }
  }
  return out;
}

// Each query word needs a matching name word, in any order, and one name word may serve several
// query words. An empty query would match any row that has names, so callers turn it away
// beforehand.
bool row_matches(const QueryWords& query, const NameWords& names) {
  if (names.empty()) return false;
  for (const auto& word : query.words) {
    const bool any = std::any_of(names.begin(), names.end(), [&](const auto& name) { return words_match(word, name); });
    if (!any) return false;
  }
  return true;
}

// Adds up each query word's distance to its nearest name word, times how often the word was typed:
// "maria maria" against "marta" gives 1 * 2 = 2. Call it only after row_matches has accepted the
// row; without name words best would stay at SIZE_MAX.
std::size_t distance_key(const QueryWords& query, const NameWords& names) {
  std::size_t total = 0;
  for (std::size_t i = 0; i < query.words.size(); ++i) {
    std::size_t best = SIZE_MAX;
    for (const auto& name : names) {
      best = std::min(best, name == query.words[i] ? 0 : bounded_distance(query.words[i], name, SIZE_MAX - 1));
    }
    total += best * query.counts[i];
  }
  return total;
}

// Builds the word list for the statement path from display, given and family name. A word found in
// several of them is repeated, which changes neither a match nor a smallest distance.
NameWords record_words(const ContactRecord& record) {
  NameWords words = split_name_words(to_lower_full(record.display_name));
  for (const auto* part : {&record.given_name, &record.family_name}) {
    if (!*part) continue;
    for (auto& word : split_name_words(to_lower_full(**part))) words.push_back(std::move(word));
  }
  return words;
}

// A smaller key is a closer match; 0 means that each query word occurs exactly in the name.
struct FuzzyHit {
  ContactRecord contact;
  std::size_t key = 0;
};

// Hits come back in scan order, not by closeness, and the search ends at 50 matches or 5000 rows.
// The result is thus the first 50 matches, which the caller still has to sort.
std::vector<FuzzyHit> fuzzy_hits(ContactStore& store, const QueryWords& query, std::string_view channel,
                                 bool use_index) {
  return store.with_index([&](sqlite3* db, NameIndex& index) {
    std::vector<FuzzyHit> hits;
    if (use_index && index.refresh()) {
      std::vector<std::pair<std::int64_t, std::size_t>> found;
      index.scan_words(address_field(channel), k_fuzzy_scan_limit,
                       [&](std::int64_t rowid, const NameWords& names) {
                         if (row_matches(query, names)) found.emplace_back(rowid, distance_key(query, names));
                         // Turns false as soon as the fiftieth match is recorded, the same point
                         // at which the statement loop below ends.
                         return found.size() < k_fuzzy_match_limit;
                       });
      Statement by_rowid(db, select_contacts(" FROM contacts WHERE rowid = ?1;"));
      for (const auto& [rowid, key] : found) {
        if (auto record = record_by_rowid(by_rowid, rowid)) hits.push_back({std::move(*record), key});
      }
      return hits;
    }
    Statement statement(db, select_contacts(" FROM contacts WHERE " + std::string(channel_filter_sql(channel)) +
                                            " LIMIT 5000;"));
    // The count is tested before the step, so no further row is read once the list is full.
    while (hits.size() < k_fuzzy_match_limit && statement.step() == SQLITE_ROW) {
      auto record = contact_row_to_record(statement);
      const auto names = record_words(record);
      if (row_matches(query, names)) hits.push_back({std::move(record), distance_key(query, names)});
    }
    return hits;
  });
}

ResolveOutcome fuzzy_outcome(ContactStore& store, std::string_view q, std::string_view channel) {
  const auto query = distinct_words(split_name_words(q));
  if (query.words.empty()) return NotFound{};
  auto hits = fuzzy_hits(store, query, channel, true);
  if (hits.empty()) return NotFound{};
  // A stable sort leaves equal keys in scan order, which settles who survives the cut below: keys
  // 2, 0, 1, 0 leave both zeros in their order, then the 1.
  std::stable_sort(hits.begin(), hits.end(), [](const FuzzyHit& a, const FuzzyHit& b) { return a.key < b.key; });
  if (hits.size() > k_max_choices) hits.resize(k_max_choices);
  auto resolved = [](const FuzzyHit& hit) {
    // contact_to_resolved takes a scored candidate, so the hit is wrapped with an empty text and a
    // score of 0.0; the edit distance is used for ordering only and is not passed on.
    return contact_to_resolved(ScoredCandidate{ResolveCandidate{hit.contact}, std::string(), 0.0});
  };
  if (hits.size() == 1) return Resolved{resolved(hits[0])};
  NeedsDisambiguation choice;
  for (const auto& hit : hits) choice.contacts.push_back(resolved(hit));
  return choice;
}

// An alias row whose counts and last use are all zero counts as having no history.
bool has_history(const ResolveCandidate& c) { return c.confirm_count >= 1 || c.reject_count >= 1 || c.last_used_at >= 1; }

// One contact per address on channels that have one: learned history wins,
// then a row that belongs to no connected account, then the earlier row.
std::vector<ResolveCandidate> without_duplicates(std::vector<ResolveCandidate> list, std::string_view channel) {
  const auto field = address_field(channel);
  if (field == AddressField::None) return list;
  std::vector<bool> removed(list.size(), false);
  // Maps a normalized address to the index of the entry that currently holds it.
  std::map<std::string, std::size_t> kept;
  for (std::size_t i = 0; i < list.size(); ++i) {
    const auto& address = address_of(list[i].contact, field);
    if (!address) continue;
    // Only case and surrounding white space are evened out; a phone number written with different
    // inner spacing counts as another address. Contacts with a missing or blank address are kept,
    // as they cannot be compared.
    const std::string key = to_lower_full(trim_white_space(*address));
    if (key.empty()) continue;
    auto [at, fresh] = kept.try_emplace(key, i);
    if (fresh) continue;
    const auto& earlier = list[at->second];
    const auto& current = list[i];
    bool current_stays = false;
    if (has_history(earlier) != has_history(current)) {
      current_stays = has_history(current);
    } else {
      // With history equal on both sides, the later entry wins only if it has no account key and
      // the earlier one has. In every other case the earlier stays.
      current_stays = earlier.contact.account_key.has_value() && !current.contact.account_key.has_value();
    }
    if (current_stays) {
      removed[at->second] = true;
      // The next contact with this address is compared with the new holder, not with the entry
      // just removed. The holder keeps its own later place in the list.
      at->second = i;
    } else {
      removed[i] = true;
    }
  }
  std::vector<ResolveCandidate> survivors;
  for (std::size_t i = 0; i < list.size(); ++i) {
    if (!removed[i]) survivors.push_back(std::move(list[i]));
  }
  return survivors;
}

// Alias rows first, then name rows in table order.
std::vector<ResolveCandidate> collect_candidates(ContactStore& store, std::string_view q, std::string_view channel) {
  return store.with_index([&](sqlite3* db, NameIndex& index) {
    std::vector<ResolveCandidate> list;
    std::map<std::string, std::size_t, std::less<>> by_id;
    {
      Statement aliases(db, select_contacts(", a.confirm_count, a.reject_count, a.last_used_at,\n"
                                            "a.first_used_at, a.context_hints\n"
                                            "FROM contact_aliases a\n"
                                            "JOIN contacts c ON c.id = a.contact_id\n"
                                            "WHERE a.query = ?1 AND a.channel = ?2;",
                                            "c."));
      // The whole lowercased query has to equal the stored alias text: an alias for "ann" is not
      // found by "ann lee".
      aliases.bind(1, q).bind(2, channel);
      while (aliases.step() == SQLITE_ROW) {
        ResolveCandidate c;
        c.contact = contact_row_to_record(aliases);
        // The contact columns fill 0 to 15, so the alias columns start at 16. A column added to
        // k_contact_columns shifts all five of these indexes.
        c.confirm_count = aliases.integer(16).value_or(0);
        c.reject_count = aliases.integer(17).value_or(0);
        c.last_used_at = aliases.integer(18).value_or(0);
        c.first_used_at = aliases.integer(19).value_or(0);
        c.context_hints = parse_context_hints(aliases.text(20));
        if (by_id.contains(c.contact.id)) continue;
        by_id.emplace(c.contact.id, list.size());
        list.push_back(std::move(c));
      }
    }
    for (auto& record : name_rows(db, index, q, channel)) {
      // A contact already found through an alias keeps that entry with its counts and hints; the
      // name row would bring none.
      if (by_id.contains(record.id)) continue;
      by_id.emplace(record.id, list.size());
      list.push_back(ResolveCandidate{std::move(record)});
    }
    return without_duplicates(std::move(list), channel);
  });
}

}  // namespace

// A missing clock is replaced by the system clock, while a missing provider is accepted and reads
// as an empty answer.
RecentContactsCache::RecentContactsCache(std::shared_ptr<RecentContactsProvider> provider,
                                         std::shared_ptr<Clock> clock)
    : provider_(std::move(provider)), clock_(clock ? std::move(clock) : system_clock()) {}

std::set<std::string> RecentContactsCache::recent_ids() {
  const std::int64_t now = std::max<std::int64_t>(clock_->unix_seconds(), 0);
  {
    std::lock_guard lock(mutex_);
    // Fetched at 100, the answer is reused at 159 and asked for again at 160. Taking the smaller
    // time gives an age of 0 when the clock was set back, instead of a negative one.
    if (fetched_at_ && now - std::min(now, *fetched_at_) < k_ttl_seconds && !cached_.empty()) return cached_;
  }
  // Two callers may fetch at the same moment, since the lock is released here; the one that stores
  // last sets the cached answer.
  auto fresh = provider_ ? provider_->fetch_recent_ids() : std::set<std::string>{};
  std::lock_guard lock(mutex_);
  cached_ = fresh;
  fetched_at_ = now;
  return fresh;
}

// Returns its own shared reference, so a resolver in use stays alive even if the slot is replaced
// meanwhile.
std::shared_ptr<ContactResolver> global_contact_resolver() {
  std::lock_guard lock(registry_mutex());
  return registry();
}

// The test and the store happen under one lock, so two racing callers cannot both win.
bool register_contact_resolver(std::shared_ptr<ContactResolver> resolver) {
  std::lock_guard lock(registry_mutex());
  if (registry()) return false;
  registry() = std::move(resolver);
  return true;
}

namespace {

// Renames a damaged database and its companions out of the way, keeping
// them for whoever wants to look at them.
std::optional<std::filesystem::path> move_aside(const std::filesystem::path& path, std::int64_t now) {
  const auto target = std::filesystem::path(path.string() + ".corrupt-" + std::to_string(now));
  std::error_code error;
  std::filesystem::rename(path, target, error);
  // If the main file cannot be renamed, its companions are left where they are and the caller
  // keeps the error from opening.
  if (error) return std::nullopt;
  // A write-ahead log left behind would lie beside the new database under the name SQLite looks
  // for, so it has to move along. A failure here is ignored.
  for (const char* suffix : {"-wal", "-shm"}) {
    std::error_code ignored;
    const auto companion = std::filesystem::path(path.string() + suffix);
    if (std::filesystem::exists(companion, ignored)) {
      std::filesystem::rename(companion, std::filesystem::path(target.string() + suffix), ignored);
    }
  }
  return target;
}

}  // namespace

void init_contact_resolver(const std::filesystem::path& data_dir, std::shared_ptr<backend::BackendClient> client,
                           TaskSpawner spawn, std::shared_ptr<Clock> clock) {
  if (!clock) clock = system_clock();
  const auto folder = data_dir.empty() ? std::filesystem::path(".") : data_dir;
  (void)fs::ensure_dir(folder);
  const auto path = folder / "contacts.sqlite";
  auto store = open_contacts_database(path, clock);
  // Only damage leads to moving the file; any other opening error leaves it in place and ends in
  // the warning below.
  if (!store && store.error().corrupt()) {
    const auto now = std::max<std::int64_t>(clock->unix_seconds(), 0);
    if (auto moved = move_aside(path, now)) {
      log::warn(k_target, "contacts database damaged — moved aside, starting a new one",
                {{"path", path.string()}, {"moved_to", moved->string()}, {"error", store.error().message}});
      // There is one retry only. The old error has to be logged before this line, because the
      // assignment replaces it.
      store = open_contacts_database(path, clock);
    }
  }
  // Reached after a failed first opening or a failed retry. Nothing is registered, so the global
  // resolver stays null and resolve_contact_core answers not found.
  if (!store) {
    log::warn(k_target, "contact resolver init failed — contacts degrade to empty", {{"error", store.error().message}});
    return;
  }
  auto resolver = std::make_shared<ContactResolver>();
  resolver->store = *store;
  resolver->recent = std::make_shared<RecentContactsCache>(std::make_shared<EmptyRecentContacts>(), clock);
  resolver->uploader = std::make_shared<ContactLearningUploader>(std::move(client), std::move(spawn));
  // When another resolver was registered first, the one built here is dropped together with its
  // hold on the store.
  if (!register_contact_resolver(resolver)) return;
  // Counting loads the contact rows, so it is done only if the line will be logged. The number
  // shown stops at 10000, the most that load_all_contacts returns.
  if (log::enabled(log::Level::Info, k_target)) {
    log::info(k_target, "contact resolver registered", {{"contacts", load_all_contacts(**store).size()}});
  }
}

void delete_account_contacts_after_disconnect(std::string_view account_key) {
  if (auto resolver = global_contact_resolver(); resolver && resolver->store) {
    delete_account_contacts(*resolver->store, account_key);
  }
}

// The result is pasted into SQL after AND or WHERE, so a channel without an address column needs a
// condition that is true for every row, not an empty text.
std::string_view channel_filter_sql(std::string_view channel) {
  switch (address_field(channel)) {
    case AddressField::Imessage: return "imessage_address IS NOT NULL";
    case AddressField::Slack: return "slack_user_id IS NOT NULL";
    case AddressField::Gmail: return "gmail_address IS NOT NULL";
    case AddressField::None: break;
  }
  return "1=1";
}

std::optional<ContactCategory> infer_contact_category(std::string_view hint) {
  // The added spaces let a word at the very start or end of the hint match the forms that need a
  // space beside it.
  const std::string padded = " " + to_lower_full(hint) + " ";
  auto contains = [&](const std::string& needle) { return padded.find(needle) != std::string::npos; };
  std::vector<std::pair<ContactCategory, std::size_t>> counts;
  for (const auto& list : category_keywords()) {
    std::size_t count = 0;
    for (auto word : list.words) {
      const std::string w(word);
      // Finds a word standing alone, with a plural s, or before a comma. Each listed word adds at
      // most one, however often it occurs.
      if (contains(" " + w + " ") || contains(w + "s ") || contains(w + ",")) ++count;
    }
    if (count > 0) counts.emplace_back(list.category, count);
  }
  if (counts.empty()) return std::nullopt;
  std::stable_sort(counts.begin(), counts.end(), [](const auto& a, const auto& b) { return a.second > b.second; });
  // After sorting, comparing the first two is enough to see a tie. "mom, dinner" scores family 1
  // and personal 1 and gives none; "meeting with client, dinner" scores work 2 and personal 1 and
  // gives work.
  if (counts.size() > 1 && counts[1].second == counts[0].second) return std::nullopt;
  return counts[0].first;
}

std::size_t edit_distance(std::u32string_view a, std::u32string_view b) {
  // No row can exceed this bound, so the full distance is computed.
  return bounded_distance(a, b, SIZE_MAX - 1);
}

// The store must not be null here; resolve_contact_core checks that before calling.
ResolveOutcome contact_resolver(ContactResolver& resolver, std::string_view query, std::string_view channel,
                                const std::optional<std::string>& context_hint,
                                std::optional<ContactCategory> category, std::int64_t now) {
  const auto trimmed = trim_white_space(query);
  if (trimmed.empty()) return NotFound{};
  const std::string q = to_lower_full(trimmed);
  // A category passed in wins; the hint is read only when there is none.
  if (!category && context_hint && !context_hint->empty()) category = infer_contact_category(*context_hint);

  auto candidates = collect_candidates(*resolver.store, q, channel);
  if (!candidates.empty()) {
    std::set<std::string> recent;
    // Recent contacts are asked for on "imessage" alone, not on "sms", although both use the same
    // address field.
    if (channel == "imessage" && resolver.recent) recent = resolver.recent->recent_ids();
    // The ranker gets the query in its typed case, while the searches use the lowercased one.
    return contact_ranker(candidates, trimmed, channel, recent, category, now);
  }
  return fuzzy_outcome(*resolver.store, q, channel);
}

ResolveOutcome resolve_contact_core(const std::shared_ptr<ContactResolver>& resolver, std::string_view query,
                                    std::string_view channel, const std::optional<std::string>& context_hint,
                                    const std::optional<std::string>& category_text,
                                    const DisambiguationAnnouncer& announce) {
  if (!resolver || !resolver->store) return NotFound{};
  const auto category = parse_contact_category(category_text);
  const auto trimmed = trim_white_space(query);
  // The time comes from the store, so that ranking follows the store's clock.
  auto outcome = contact_resolver(*resolver, trimmed, channel, context_hint, category, resolver->store->now());
  if (const auto* choice = std::get_if<NeedsDisambiguation>(&outcome); choice && announce) {
    json::OrderedJson payload = json::OrderedJson::object();
    payload["query"] = trimmed;
    payload["channel"] = channel;
    // The key is present even without a hint, with null as its value.
    payload["contextHint"] = context_hint ? json::OrderedJson(*context_hint) : json::OrderedJson(nullptr);
    json::OrderedJson list = json::OrderedJson::array();
    for (const auto& c : choice->contacts) list.push_back(resolved_contact_json(c));
    payload["candidates"] = std::move(list);
    // Runs on the caller's thread after the searches have finished, and the outcome is returned
    // only once it is done.
    announce(payload);
  }
  return outcome;
}

namespace testing {

void set_global_contact_resolver(std::shared_ptr<ContactResolver> resolver) {
  std::lock_guard lock(registry_mutex());
  // Overwrites whatever is registered, unlike register_contact_resolver, which keeps the first.
  registry() = std::move(resolver);
}

std::vector<ContactRecord> name_rows_by_statement(ContactStore& store, std::string_view lowered_query,
                                                  std::string_view channel) {
  return store.with_connection([&](sqlite3* db) { return name_rows_sql(db, lowered_query, channel); });
}

std::vector<ContactRecord> name_rows_by_index(ContactStore& store, std::string_view lowered_query,
                                              std::string_view channel) {
  // Queries that index_can_answer rejects, such as one with "%", are still answered by the
  // statement here.
  return store.with_index([&](sqlite3* db, NameIndex& index) { return name_rows(db, index, lowered_query, channel); });
}

std::vector<std::string> fuzzy_ids(ContactStore& store, std::string_view lowered_query, std::string_view channel,
                                   bool use_index) {
  std::vector<std::string> ids;
  const auto query = distinct_words(split_name_words(lowered_query));
  if (query.words.empty()) return ids;
  // Neither sorted by distance nor cut to three, so up to 50 ids can come back.
  for (auto& hit : fuzzy_hits(store, query, channel, use_index)) ids.push_back(std::move(hit.contact.id));
  return ids;
}

}  // namespace testing

}  // namespace tallowmere::contacts
