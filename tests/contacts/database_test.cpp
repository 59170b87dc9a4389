// The database file: a fresh schema, migrations from every older version,
// a process killed in the middle of one, and files that are damaged,
// read-only, locked, from a newer release, or on a disk that fills up.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fstream>
#include <mutex>

#include "contacts/learning.h"
#include "contacts/sqlite.h"
#include "contacts_fixture.h"
#include "util/fs.h"
#include "util/log.h"

namespace tallowmere::test {
namespace {

namespace stdfs = std::filesystem;

// Opens the contacts database in many conditions and checks what happens to the file, its rows and
// the resolver. Most tests first bring a real file into some state, through an SQL fixture, a
// child process, overwritten bytes, a rival connection or system limits, and then open it as the
// program would. RawDb looks at a file without triggering a migration, and LogCapture collects
// what is reported. The last test needs no file and covers the cache of recent contacts.
std::string read_text(const stdfs::path& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

// Writes an older release's file from its SQL fixture, through a plain
// connection, as that release left it.
void write_fixture(const stdfs::path& db_path, const std::string& fixture) {
  const auto sql = read_text(stdfs::path(TALLOWMERE_SOURCE_DIR) / "tests/contacts/fixtures" / (fixture + ".sql"));
  // An unreadable fixture gives an empty text, which would otherwise run as a batch of no
  // statements and leave an empty database. A failed ASSERT here leaves only this helper; the
  // calling test goes on.
  ASSERT_FALSE(sql.empty()) << fixture;
  sqlite3* db = nullptr;
  ASSERT_EQ(sqlite3_open(db_path.c_str(), &db), SQLITE_OK);
  // exec_batch returns a value when it fails, so no value means success.
  EXPECT_FALSE(contacts::exec_batch(db, sql.c_str()).has_value()) << fixture;
  sqlite3_close(db);
}

// A plain connection of the test's own, to look at a file without
// migrating it.
struct RawDb {
  // Without the create flag, a missing file is an error and not a new empty database.
  explicit RawDb(const stdfs::path& path) { sqlite3_open_v2(path.c_str(), &db, SQLITE_OPEN_READWRITE, nullptr); }
  ~RawDb() { sqlite3_close(db); }
  // Gives -1 for a missing row as well as for NULL, a value that the version and count queries
  // here cannot produce themselves.
  std::int64_t integer(const char* sql) {
    contacts::Statement statement(db, sql);
    return statement.step() == SQLITE_ROW ? statement.integer(0).value_or(-1) : -1;
  }
  sqlite3* db = nullptr;
};

std::vector<std::string> versions(sqlite3* db) {
  std::vector<std::string> out;
  contacts::Statement statement(db, "SELECT version FROM schema_version ORDER BY version;");
  while (statement.step() == SQLITE_ROW) out.push_back(std::to_string(statement.integer(0).value_or(-1)));
  return out;
}

class Database : public ::testing::Test {
 protected:
  stdfs::path path() const { return dir / "contacts.sqlite"; }
  // Returns null after recording the failure, because ASSERT cannot be used in a function with a
  // result. Callers check the pointer before they use it.
  std::shared_ptr<contacts::ContactStore> open() {
    auto opened = contacts::open_contacts_database(path(), clock);
    EXPECT_TRUE(opened.has_value()) << opened.error().message;
    return opened ? *opened : nullptr;
  }
  // The global resolver holds a store on a file in `dir`, so it is let go before the folder member
  // is destroyed.
  void TearDown() override { contacts::testing::set_global_contact_resolver(nullptr); }

  TempDir dir;
  std::shared_ptr<VirtualClock> clock = std::make_shared<VirtualClock>();
};

TEST_F(Database, AFreshFileHasTheWholeSchema) {
  auto store = open();
  ASSERT_TRUE(store);
  store->with_connection([](sqlite3* db) {
    // Even a fresh file records one row for each version, not just the latest.
    EXPECT_EQ(versions(db), (std::vector<std::string>{"1", "2", "3", "4", "5"}));
    for (auto [table, column] : {std::pair{"contacts", "category"}, {"contacts", "role"}, {"contacts", "slack_handle"},
                                 {"contacts", "account_key"}, {"preferences", "is_self"}}) {
      EXPECT_TRUE(contacts::table_has_column(db, table, column)) << table << "." << column;
    }
    EXPECT_FALSE(contacts::table_has_column(db, "contacts", "nickname"));
    EXPECT_FALSE(contacts::table_has_column(db, "no_such_table", "id"));
    // SQLite's automatic indexes are named sqlite_autoindex_..., so the pattern leaves them out.
    contacts::Statement indexes(db, "SELECT name FROM sqlite_master WHERE type='index' AND name LIKE 'idx_%' ORDER BY name;");
    std::vector<std::string> names;
    while (indexes.step() == SQLITE_ROW) names.push_back(*indexes.text(0));
    EXPECT_EQ(names, (std::vector<std::string>{"idx_aliases_query_channel", "idx_contacts_account_key",
                                               "idx_contacts_apple", "idx_contacts_category",
                                               "idx_contacts_display_name", "idx_contacts_given",
                                               "idx_preferences_is_self"}));
    contacts::Statement mode(db, "PRAGMA journal_mode;");
    mode.step();
    EXPECT_EQ(mode.text(0), "wal");
  });
  // Opening again changes nothing.
  store.reset();
  store = open();
  ASSERT_TRUE(store);
  // Five rows and not ten: opening a current file does not record its versions a second time.
  store->with_connection([](sqlite3* db) { EXPECT_EQ(versions(db).size(), 5u); });
}

class Migration : public Database, public ::testing::WithParamInterface<const char*> {};

TEST_P(Migration, KeepsEveryRowAndReachesTheCurrentVersion) {
  write_fixture(path(), GetParam());
  auto store = open();
  ASSERT_TRUE(store);
  store->with_connection([](sqlite3* db) {
    EXPECT_EQ(contacts::stored_schema_version(db), 5);
    for (auto [table, column] : {std::pair{"contacts", "category"}, {"contacts", "role"}, {"contacts", "slack_handle"},
                                 {"contacts", "account_key"}, {"preferences", "is_self"}}) {
      EXPECT_TRUE(contacts::table_has_column(db, table, column)) << table << "." << column;
    }
  });
  auto john = contacts::get_contact_by_id(*store, "c1");
  ASSERT_TRUE(john.has_value());
  EXPECT_EQ(john->display_name, "John Smith");
  EXPECT_EQ(john->gmail_address, "john@example.com");
  EXPECT_EQ(contacts::read_preference(*store, "c2", "nickname"), "Mum");
  auto alias = contacts::read_alias(*store, "mum", "sms", "c2");
  ASSERT_TRUE(alias.has_value());
  EXPECT_EQ(alias->confirm_count, 3);
  EXPECT_EQ(alias->context_hints, R"(["call mum"])");
  // The migrated file serves resolutions and takes new learning.
  contacts::ContactResolver resolver{store, nullptr, nullptr};
  auto outcome = contacts::resolve_outcome_json(contacts::contact_resolver(resolver, "Mum", "sms", {}, {}, 1'600'000'200));
  EXPECT_EQ(outcome["kind"], "resolved");
  EXPECT_EQ(outcome["contacts"]["id"], "c2");
  contacts::set_self_preference(*store, nullptr, "phone", "+1 555 0100");
  // A preference about the user is stored under the contact id "self".
  EXPECT_EQ(contacts::read_preference(*store, "self", "phone"), "+1 555 0100");
}

// Each value names an .sql file in the fixtures folder, and the one test body runs once for each.
INSTANTIATE_TEST_SUITE_P(OlderFiles, Migration,
                         ::testing::Values("contacts_v1", "contacts_v2", "contacts_v3", "contacts_v4",
                                           "contacts_v1_with_category"));

TEST_F(Database, AccountKeysOfVersionFourSurvive) {
  write_fixture(path(), "contacts_v4");
  auto store = open();
  ASSERT_TRUE(store);
  // Version 4 already has account keys, so the step to version 5 must keep their values and not
  // only the column.
  EXPECT_EQ(contacts::get_contact_by_id(*store, "c1")->account_key, "google:me@example.com");
  EXPECT_EQ(contacts::get_contact_by_id(*store, "c2")->category, "family");
}

TEST_F(Database, ANewerFileOpensAsItIs) {
  write_fixture(path(), "contacts_v6");
  auto store = open();
  ASSERT_TRUE(store);
  store->with_connection([](sqlite3* db) {
    // The file's version is above the 5 this code migrates to; it is neither lowered nor refused,
    // and the extra table stays.
    EXPECT_EQ(contacts::stored_schema_version(db), 6);
    EXPECT_TRUE(contacts::table_has_column(db, "contact_photos", "bytes"));
  });
  EXPECT_EQ(contacts::load_all_contacts(*store).size(), 2u);
}

// A child process migrates a first-release file and is killed with SIGKILL
// at a chosen point; the file must then be exactly the old version or the
// new one, and open normally afterwards.
class KilledMigration : public Database, public ::testing::WithParamInterface<const char*> {};

TEST_P(KilledMigration, LeavesTheOldOrTheNewVersion) {
  const std::string stop_at = GetParam();
  write_fixture(path(), "contacts_v1");
  // The child writes one byte when it reaches the chosen point, so the parent's kill lands exactly
  // there and not after a guessed delay.
  int ready[2];
  ASSERT_EQ(pipe(ready), 0);
  const pid_t child = fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    close(ready[0]);
    // Pausing inside the hook keeps the migration unfinished, with its connection open, until the
    // kill arrives.
    auto signal_and_wait = [&] {
      const char byte = 'x';
      (void)!write(ready[1], &byte, 1);
      while (true) pause();
    };
    contacts::testing::set_migration_hook([&](std::string_view step) {
      if (step == stop_at) signal_and_wait();
    });
    auto opened = contacts::open_contacts_database(path());
    // "done" is not a step of the migration: it stands for the moment after the open has returned,
    // so it is handled here and not in the hook.
    if (stop_at == "done" && opened) signal_and_wait();
    // Reached only when the chosen point was missed. The exit closes the pipe, so the parent's
    // read returns 0 and its assertion names the point.
    _exit(3);
  }
  // The parent must drop its own write end, or the read below would wait forever if the child
  // exits without writing.
  close(ready[1]);
  char byte = 0;
  ASSERT_EQ(read(ready[0], &byte, 1), 1) << "the child never reached " << stop_at;
  close(ready[0]);
  kill(child, SIGKILL);
  int status = 0;
  waitpid(child, &status, 0);
  ASSERT_TRUE(WIFSIGNALED(status));

  {
    // A normal open would migrate the file and hide the state that the kill left behind.
    RawDb raw(path());
    const auto version = raw.integer("SELECT MAX(version) FROM schema_version;");
    const bool has_category = contacts::table_has_column(raw.db, "contacts", "category");
    const bool has_handle = contacts::table_has_column(raw.db, "contacts", "slack_handle");
    if (stop_at == "done") {
      EXPECT_EQ(version, 5);
      EXPECT_TRUE(has_category && has_handle);
    } else {
      // All steps share one transaction: a kill at "4:account_key" leaves version 1, not 3. The
      // "commit" point also comes before the commit takes effect.
      EXPECT_EQ(version, 1);
      EXPECT_FALSE(has_category || has_handle);
    }
    EXPECT_EQ(raw.integer("SELECT COUNT(*) FROM contacts;"), 2);
  }
  auto store = open();
  ASSERT_TRUE(store);
  store->with_connection([](sqlite3* db) { EXPECT_EQ(contacts::stored_schema_version(db), 5); });
}

INSTANTIATE_TEST_SUITE_P(Points, KilledMigration,
                         ::testing::Values("2:category", "2:role", "3:is_self", "4:account_key", "5:version",
                                           "commit", "done"));

// Log lines of the test, for what the program reports.
class LogCapture {
 public:
  // Lines may arrive from any thread that logs, so the text is guarded by a mutex.
  LogCapture() {
    log::set_console_sink([this](std::string_view line) {
      std::lock_guard lock(mutex_);
      text_ += line;
      text_ += "\n";
    });
  }
  // The sink holds a pointer to this object and must be removed before the object goes.
  ~LogCapture() { log::set_console_sink(nullptr); }
  std::string text() const {
    std::lock_guard lock(mutex_);
    return text_;
  }

 private:
  mutable std::mutex mutex_;
  std::string text_;
};

TEST_F(Database, ADamagedFileIsMovedAsideAndReported) {
  struct Case {
    const char* what;
    bool whole_file;  // garbage over everything, or over the pages after the first
  };
  for (const Case c : {Case{"not a database", true}, Case{"damaged pages", false}}) {
    SCOPED_TRACE(c.what);
    // The resolver of the previous round still has the old file open. The folder is then emptied,
    // because the clock stands still and both rounds use the same name for the file set aside.
    contacts::testing::set_global_contact_resolver(nullptr);
    for (const auto& entry : stdfs::directory_iterator(dir.path())) stdfs::remove_all(entry.path());
    {
      auto store = open();
      ASSERT_TRUE(store);
      // 300 names of 200 characters make about 60,000 bytes, enough for the file to reach beyond
      // the range overwritten below.
      for (int i = 0; i < 300; ++i) contacts::upsert_contact(*store, person("id" + std::to_string(i), std::string(200, 'n')));
      // Moves the rows from the write-ahead log into the main file, so the garbage falls on the
      // pages that hold them.
      store->with_connection([](sqlite3* db) { contacts::exec_batch(db, "PRAGMA wal_checkpoint(TRUNCATE);"); });
    }
    {
      std::fstream file(path(), std::ios::in | std::ios::out | std::ios::binary);
      // The second case overwrites bytes 8192 to 24575. The header at the start stays intact, so
      // the file still looks like a database and the damage lies deeper.
      file.seekp(c.whole_file ? 0 : 4096 * 2);
      const std::string garbage(4096 * 4, '\x5a');
      file.write(garbage.data(), static_cast<std::streamsize>(garbage.size()));
    }
    // Taken before the resolver starts, to show below that the file set aside is the damaged one,
    // byte for byte.
    const std::string damaged = read_text(path());
    LogCapture log;
    contacts::init_contact_resolver(dir.path(), nullptr, nullptr, clock);
    auto resolver = contacts::global_contact_resolver();
    ASSERT_TRUE(resolver) << log.text();
    EXPECT_TRUE(contacts::load_all_contacts(*resolver->store).empty());
    // The suffix is the virtual clock's time in seconds, which is not advanced in this test.
    const auto aside = dir / "contacts.sqlite.corrupt-1700000000";
    ASSERT_TRUE(stdfs::exists(aside));
    EXPECT_EQ(read_text(aside), damaged);
    EXPECT_NE(log.text().find("moved aside"), std::string::npos) << log.text();
  }
}

TEST_F(Database, ALockedFileIsLeftAloneAndContactsDegrade) {
  {
    auto store = open();
    ASSERT_TRUE(store);
    contacts::upsert_contact(*store, person("a", "Ann"));
  }
  RawDb other(path());
  // Holds the write lock from a second connection until the COMMIT below.
  ASSERT_FALSE(contacts::exec_batch(other.db, "BEGIN EXCLUSIVE;").has_value());
  LogCapture log;
  contacts::init_contact_resolver(dir.path(), nullptr, nullptr, clock);
  EXPECT_FALSE(contacts::global_contact_resolver());
  EXPECT_NE(log.text().find("contact resolver init failed"), std::string::npos) << log.text();
  // A lock is no sign of damage, so the file must not be moved aside; the row is still there once
  // the lock is released.
  EXPECT_FALSE(stdfs::exists(dir / "contacts.sqlite.corrupt-1700000000"));
  contacts::exec_batch(other.db, "COMMIT;");
  auto store = open();
  ASSERT_TRUE(store);
  EXPECT_EQ(contacts::load_all_contacts(*store).size(), 1u);
}

TEST_F(Database, AReadOnlyFileIsRefusedAndKept) {
  {
    auto store = open();
    ASSERT_TRUE(store);
    contacts::upsert_contact(*store, person("a", "Ann"));
    store->with_connection([](sqlite3* db) { contacts::exec_batch(db, "PRAGMA wal_checkpoint(TRUNCATE);"); });
  }
  ASSERT_EQ(chmod(path().c_str(), 0444), 0);
  // The folder is closed as well, because SQLite creates its -wal and -shm files next to the
  // database.
  ASSERT_EQ(chmod(dir.path().c_str(), 0555), 0);
  // The superuser may write anything: the open runs as an ordinary user.
  const pid_t child = fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    // The group goes first: after setuid the process would no longer have the right to change it.
    // The exit codes tell the outcomes apart: 10 could not drop rights, 11 the open succeeded, 12
    // it was reported as corrupt, 0 it was refused as expected.
    if (geteuid() == 0 && (setgid(65534) != 0 || setuid(65534) != 0)) _exit(10);
    auto opened = contacts::open_contacts_database(path());
    if (opened) _exit(11);
    _exit(opened.error().corrupt() ? 12 : 0);
  }
  int status = 0;
  waitpid(child, &status, 0);
  // Restored before any assertion can leave the test, so that the folder can be removed
  // afterwards.
  chmod(dir.path().c_str(), 0700);
  chmod(path().c_str(), 0600);
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0);
  auto store = open();
  ASSERT_TRUE(store);
  EXPECT_EQ(contacts::load_all_contacts(*store).size(), 1u);
}

TEST_F(Database, AFullDiskDropsTheWriteAndKeepsTheRows) {
  auto store = open();
  ASSERT_TRUE(store);
  contacts::upsert_contact(*store, person("a", "Ann"));
  store->with_connection([](sqlite3* db) { contacts::exec_batch(db, "PRAGMA wal_checkpoint(TRUNCATE);"); });

  // Files may grow no further than they are: every write that needs more
  // room fails as on a full disk.
  struct rlimit before {};
  getrlimit(RLIMIT_FSIZE, &before);
  // By default this signal ends the process when a file passes the limit. Ignored, the write fails
  // with an error that SQLite can handle.
  auto previous = signal(SIGXFSZ, SIG_IGN);
  struct rlimit full = before;
  // Only the soft limit is lowered, so the process may raise it again. It applies to each file the
  // process writes, the write-ahead log included.
  full.rlim_cur = static_cast<rlim_t>(stdfs::file_size(path()));
  ASSERT_EQ(setrlimit(RLIMIT_FSIZE, &full), 0);
  // These names alone come to 250,000 bytes. How many rows fit is not checked, only that the
  // earlier row survives.
  for (int i = 0; i < 50; ++i) contacts::upsert_contact(*store, person("big" + std::to_string(i), std::string(5000, 'x')));
  contacts::record_alias_confirmation(*store, "ann", "any", "a", std::string(100, 'h'));
  // Lifted before the checks, since the limit would also hit files written by the test program
  // itself.
  ASSERT_EQ(setrlimit(RLIMIT_FSIZE, &before), 0);
  signal(SIGXFSZ, previous);

  EXPECT_TRUE(contacts::get_contact_by_id(*store, "a").has_value());
  // Room again: writes work on the same connection.
  contacts::upsert_contact(*store, person("b", "Bo"));
  EXPECT_TRUE(contacts::get_contact_by_id(*store, "b").has_value());
  store.reset();
  // A new connection shows that both rows are on disk and not only in the old connection's memory.
  auto reopened = open();
  ASSERT_TRUE(reopened);
  EXPECT_TRUE(contacts::get_contact_by_id(*reopened, "a").has_value());
  EXPECT_TRUE(contacts::get_contact_by_id(*reopened, "b").has_value());
}

TEST_F(Database, RecentContactsAreCachedOnlyWhenThereAreSome) {
  struct Counting final : contacts::RecentContactsProvider {
    std::set<std::string> answer;
    int calls = 0;
    std::set<std::string> fetch_recent_ids() override {
      ++calls;
      return answer;
    }
  };
  auto provider = std::make_shared<Counting>();
  contacts::RecentContactsCache cache(provider, clock);
  cache.recent_ids();
  cache.recent_ids();
  EXPECT_EQ(provider->calls, 2);  // an empty answer is never served from the cache
  provider->answer = {"a"};
  // The third call to the provider, and the first with an answer worth keeping; the cache's minute
  // starts here.
  EXPECT_EQ(cache.recent_ids(), std::set<std::string>{"a"});
  clock->advance(std::chrono::seconds(59));
  EXPECT_EQ(cache.recent_ids(), std::set<std::string>{"a"});
  EXPECT_EQ(provider->calls, 3);
  // At exactly 60 seconds the answer has expired. The read at 59 seconds did not extend its life.
  clock->advance(std::chrono::seconds(1));
  cache.recent_ids();
  EXPECT_EQ(provider->calls, 4);
}

}  // namespace
}  // namespace tallowmere::test
