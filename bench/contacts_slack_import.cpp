// Two costs of the contact book that users feel: rewriting the names in a
// 10,000-character Slack text against 2,000 Slack people (the send and
// preview path), and importing 10,000 address-book cards. The import is set
// against a bare SQLite insert of the same rows in one transaction on the
// same table (the baseline, run in the same process).
#include <benchmark/benchmark.h>

#include <string>
#include <vector>

#include "contacts/mentions.h"
#include "contacts/records.h"
#include "contacts/sqlite.h"
#include "contacts/store.h"
#include "contacts/system_import.h"
#include "platform/vcard.h"
#include "support/temp_dir.h"

namespace {

namespace contacts = tallowmere::contacts;

std::string name_of(std::size_t i) {
  static const char* const k_parts[] = {"ka", "lo", "mi", "ren", "sa", "to", "vi", "del", "an", "bro"};
  std::string out;
  for (std::size_t n = i + 10; n > 0; n /= 10) out += k_parts[n % 10];
  out[0] = static_cast<char>(out[0] - 'a' + 'A');
  return out;
}

std::vector<contacts::MentionCandidate> slack_people(std::size_t n) {
  std::vector<contacts::MentionCandidate> out;
  for (std::size_t i = 0; i < n; ++i) {
    const std::string given = name_of(i), family = name_of(i * 7 + 3);
    out.push_back({"U" + std::to_string(100000000 + i), given + " " + family, "h" + std::to_string(i), given, family,
                   static_cast<double>(i % 5), i % 50 == 0});
  }
  return out;
}

// Prose with a name after "@" now and then, a code span and an address.
std::string slack_text(std::size_t chars) {
  std::string text;
  for (std::size_t i = 0; text.size() < chars; ++i) {
    if (i % 40 == 7) text += "@" + name_of(i * 13) + " ";
    else if (i % 97 == 0) text += "`code " + name_of(i) + "` ";
    else if (i % 89 == 0) text += "ops@example.com ";
    else text += "the quick update on the release plan ";
  }
  text.resize(chars);
  return text;
}

void BM_RewriteSlackText(benchmark::State& state) {
  const auto candidates = slack_people(2000);
  const std::string text = slack_text(10'000);
  contacts::MentionOptions options;
  options.token_mode = true;
  options.explicit_only = true;
  std::size_t mentions = 0;
  for (auto _ : state) {
    auto rewrite = contacts::rewrite_slack_mentions(text, candidates, options);
    mentions = rewrite.matches.size();
    benchmark::DoNotOptimize(rewrite);
  }
  state.counters["mentions"] = static_cast<double>(mentions);
}
BENCHMARK(BM_RewriteSlackText)->Unit(benchmark::kMicrosecond);

void BM_PreviewSpans(benchmark::State& state) {
  const auto candidates = slack_people(2000);
  const std::string text = slack_text(10'000);
  for (auto _ : state) benchmark::DoNotOptimize(contacts::mention_spans(text, candidates));
}
BENCHMARK(BM_PreviewSpans)->Unit(benchmark::kMicrosecond);

std::string address_book(std::size_t n) {
  std::string text;
  for (std::size_t i = 0; i < n; ++i) {
    const std::string given = name_of(i), family = name_of(i * 7 + 3);
    text += "BEGIN:VCARD\r\nVERSION:3.0\r\nFN:" + given + " " + family + "\r\nN:" + family + ";" + given +
            ";;;\r\nTEL;TYPE=CELL:+1555" + std::to_string(1000000 + i) + "\r\nEMAIL:" + given + "@example.com\r\n" +
            (i % 4 == 0 ? "ORG:Acme\r\nTITLE:Engineer\r\n" : "") + "END:VCARD\r\n";
  }
  return text;
}

void BM_ParseVcards(benchmark::State& state) {
  const std::string text = address_book(10'000);
  for (auto _ : state) benchmark::DoNotOptimize(tallowmere::platform::system_contacts_from_vcards(text));
  state.SetBytesProcessed(static_cast<std::int64_t>(text.size() * state.iterations()));
}
BENCHMARK(BM_ParseVcards)->Unit(benchmark::kMillisecond);

struct ImportBook {
  tallowmere::test::TempDir dir;
  std::shared_ptr<contacts::ContactStore> store;
  std::vector<tallowmere::platform::SystemContact> cards;
  std::vector<contacts::ContactRecord> rows;
  ImportBook() {
    store = *contacts::open_contacts_database(dir / "contacts.sqlite");
    cards = tallowmere::platform::system_contacts_from_vcards(address_book(10'000));
    for (const auto& card : cards) rows.push_back(*contacts::system_contact_to_record(card, 1'700'000'000));
  }
  void empty_table() {
    store->with_connection([](sqlite3* db) { contacts::exec_batch(db, "DELETE FROM contacts;"); });
  }
};

// What an import does once the cards are read: map each card, then every
// row through the upsert, in one transaction.
void BM_ImportCards(benchmark::State& state) {
  ImportBook book;
  for (auto _ : state) {
    state.PauseTiming();
    book.empty_table();
    state.ResumeTiming();
    std::vector<contacts::ContactRecord> rows;
    rows.reserve(book.cards.size());
    for (const auto& card : book.cards) rows.push_back(*contacts::system_contact_to_record(card, 1'700'000'000));
    if (!contacts::import_contact_records(*book.store, rows)) state.SkipWithError("import failed");
  }
}
BENCHMARK(BM_ImportCards)->Unit(benchmark::kMillisecond);

// The floor: a plain INSERT of the same rows, prepared once, one
// transaction, on the same table and connection.
void BM_BareSqliteInsert(benchmark::State& state) {
  ImportBook book;
  for (auto _ : state) {
    state.PauseTiming();
    book.empty_table();
    state.ResumeTiming();
    book.store->with_connection([&](sqlite3* db) {
      contacts::exec_batch(db, "BEGIN;");
      contacts::Statement insert(db,
                                 "INSERT INTO contacts (id, display_name, given_name, family_name,\n"
                                 "apple_contact_id, imessage_address, slack_user_id, slack_team_id,\n"
                                 "gmail_address, account_key, source, category, role, created_at, updated_at,\n"
                                 "slack_handle) VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8, ?9, ?10, ?11, ?12, ?13, ?14, "
                                 "?15, ?16);");
      for (const auto& r : book.rows) {
        insert.reset();
        insert.bind(1, r.id).bind(2, r.display_name).bind(3, r.given_name).bind(4, r.family_name);
        insert.bind(5, r.apple_contact_id).bind(6, r.imessage_address).bind(7, r.slack_user_id);
        insert.bind(8, r.slack_team_id).bind(9, r.gmail_address).bind(10, r.account_key).bind(11, r.source);
        insert.bind(12, r.category).bind(13, r.role).bind(14, r.created_at).bind(15, r.updated_at);
        insert.bind(16, r.slack_handle);
        if (!insert.run()) state.SkipWithError("insert failed");
      }
      contacts::exec_batch(db, "COMMIT;");
    });
  }
}
BENCHMARK(BM_BareSqliteInsert)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
