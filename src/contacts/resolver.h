// The process-wide contacts object and the resolution of a spoken or typed
// name into a contact on a channel.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>

#include "contacts/ranker.h"
#include "contacts/store.h"
#include "contacts/uploader.h"

namespace tallowmere::contacts {

// Contact ids of recently used contacts (used on the "imessage" channel).
class RecentContactsSource {
 public:
  virtual ~RecentContactsSource() = default;
  virtual std::set<std::string> recent_ids() = 0;
};

class RecentContactsProvider {
 public:
  virtual ~RecentContactsProvider() = default;
  virtual std::set<std::string> fetch_recent_ids() = 0;
};

// This platform keeps no message history to read recent contacts from.
class EmptyRecentContacts final : public RecentContactsProvider {
 public:
  std::set<std::string> fetch_recent_ids() override { return {}; }
};

// Caches a provider's non-empty answer for 60 s; an empty answer is asked
// for again on every call. The provider runs without the cache's lock.
class RecentContactsCache final : public RecentContactsSource {
 public:
  static constexpr std::int64_t k_ttl_seconds = 60;
  RecentContactsCache(std::shared_ptr<RecentContactsProvider> provider, std::shared_ptr<Clock> clock);
  std::set<std::string> recent_ids() override;

 private:
  std::shared_ptr<RecentContactsProvider> provider_;
  std::shared_ptr<Clock> clock_;
  std::mutex mutex_;
  std::optional<std::int64_t> fetched_at_;
  std::set<std::string> cached_;
};

struct ContactResolver {
  std::shared_ptr<ContactStore> store;
  std::shared_ptr<RecentContactsSource> recent;
  std::shared_ptr<ContactLearningUploader> uploader;  // may be null
};

// The registered resolver, or null before setup registered one (or when
// opening the database failed). Users keep the reference for their work.
std::shared_ptr<ContactResolver> global_contact_resolver();
// The first registration wins; false when one was registered already.
bool register_contact_resolver(std::shared_ptr<ContactResolver> resolver);

// Opens "<data_dir>/contacts.sqlite" ("." when data_dir is empty) and
// registers the resolver; logs the outcome and never fails the caller. A
// file that is not a database, or whose pages are damaged, is renamed to
// "contacts.sqlite.corrupt-<unix seconds>" (with its -wal and -shm files),
// reported in the log, and a new database takes its place.
void init_contact_resolver(const std::filesystem::path& data_dir, std::shared_ptr<backend::BackendClient> client,
                           TaskSpawner spawn, std::shared_ptr<Clock> clock = nullptr);

// After a provider account was disconnected: deletes the contacts that
// came from it, when a resolver is registered and the key is not blank.
void delete_account_contacts_after_disconnect(std::string_view account_key);

// The filter text of a channel's address column; one of four fixed texts.
std::string_view channel_filter_sql(std::string_view channel);
// Work, personal or family from the words of a context hint; a tie is none.
std::optional<ContactCategory> infer_contact_category(std::string_view hint);
// Levenshtein distance over code points.
std::size_t edit_distance(std::u32string_view a, std::u32string_view b);

// One resolution. Never fails: a database error leaves out what it would
// have found.
ResolveOutcome contact_resolver(ContactResolver& resolver, std::string_view query, std::string_view channel,
                                const std::optional<std::string>& context_hint,
                                std::optional<ContactCategory> category, std::int64_t now);

// What resolve_contact does: the resolver (none: not found), the category
// text parsed, the query trimmed; a choice to make is handed to `announce`
// as the disambiguation event's payload before the outcome is returned.
using DisambiguationAnnouncer = std::function<void(const json::OrderedJson& payload)>;
ResolveOutcome resolve_contact_core(const std::shared_ptr<ContactResolver>& resolver, std::string_view query,
                                    std::string_view channel, const std::optional<std::string>& context_hint,
                                    const std::optional<std::string>& category,
                                    const DisambiguationAnnouncer& announce);

namespace testing {
// Replaces the registered resolver (null removes it); for in-process tests.
void set_global_contact_resolver(std::shared_ptr<ContactResolver> resolver);
// The resolver's name search done by the statement alone, without the
// in-memory index: the reference the index must agree with.
std::vector<ContactRecord> name_rows_by_statement(ContactStore& store, std::string_view lowered_query,
                                                  std::string_view channel);
std::vector<ContactRecord> name_rows_by_index(ContactStore& store, std::string_view lowered_query,
                                              std::string_view channel);
// The typo-tolerant scan's matches in scan order, by the index or by the
// statement alone.
std::vector<std::string> fuzzy_ids(ContactStore& store, std::string_view lowered_query, std::string_view channel,
                                   bool use_index);
}  // namespace testing

}  // namespace tallowmere::contacts
