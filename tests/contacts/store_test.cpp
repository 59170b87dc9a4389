// The store's reads and writes on contact rows and the learning records,
// against a database file in a temporary folder.
#include <gtest/gtest.h>

#include "contacts/learning.h"
#include "contacts/sqlite.h"
#include "contacts_fixture.h"
#include "util/json.h"
#include "util/uuid.h"

namespace tallowmere::test {
namespace {

using namespace std::chrono_literals;

// Exercises contact rows, address look-ups, alias learning, preferences and disambiguations
// against a real database, mostly by writing through the contacts functions and reading the rows
// back. The helpers run raw SQL on the same connection, to count rows and to create states such as
// blobs in text columns. Times come from the fixture's clock, which tests advance by hand, so
// stored times can be compared to the second.
class Store : public ContactsFixture {
 protected:
  // Runs one statement of the test's own on the store's connection.
  void exec(const char* sql) {
    // exec_batch returns a value only when the statement fails, so an empty result is the success
    // case.
    store->with_connection([&](sqlite3* db) { ASSERT_FALSE(contacts::exec_batch(db, sql).has_value()) << sql; });
  }
  // Gives -1 when there is no row or no integer to read, so a failed query cannot pass for a count
  // of 0.
  std::int64_t count(const char* sql) {
    return store->with_connection([&](sqlite3* db) {
      contacts::Statement statement(db, sql);
      return statement.step() == SQLITE_ROW ? statement.integer(0).value_or(-1) : -1;
    });
  }
};

TEST_F(Store, UnreadableColumnsMapToDefaults) {
  // NOT NULL text columns cannot hold NULL, but blobs; numbers would become
  // text on the way in.
  exec("INSERT INTO contacts (id, display_name, source, created_at, updated_at, given_name)"
       " VALUES (x'01', x'02', x'03', 'soon', 1.5, x'07');");
  auto rows = contacts::load_all_contacts(*store);
  ASSERT_EQ(rows.size(), 1u);
  // The stored id is a blob, so each load makes up a new one. Such an id cannot be used to find
  // the row again.
  EXPECT_TRUE(is_uuid(rows[0].id));
  EXPECT_EQ(rows[0].display_name, "");
  EXPECT_EQ(rows[0].source, "manual");
  EXPECT_NE(contacts::load_all_contacts(*store)[0].id, rows[0].id);  // fresh each time
  EXPECT_EQ(rows[0].given_name, std::nullopt);
  EXPECT_EQ(rows[0].created_at, 0);
  // SQLite keeps 1.5 as a real even in an integer column, because it has no exact integer form.
  // The reader gives 0 for it, not a rounded 1 or 2.
  EXPECT_EQ(rows[0].updated_at, 0);
}

TEST_F(Store, AddressesFindTheirContact) {
  auto a = person("a", "Ann", "Ann");
  a.imessage_address = "555-123-4567";
  a.gmail_address = "ann@example.com";
  a.slack_user_id = "U1";
  auto b = person("b", "Bo");
  b.imessage_address = "bo@icloud.com";
  auto c = person("c", "Cy");
  c.imessage_address = "12345";
  add(a);
  add(b);
  add(c);
  struct Case {
    const char* address;
    const char* channel;
    std::optional<std::string> id;
  };
  // "+1 (555) 123-4567" reduces to 15551234567, whose last ten digits equal those of the stored
  // 555-123-4567. The gmail and calendar channels both look at the mail address and respect case.
  // The row with quotes finds nobody, which shows that the address is compared as a value and not
  // run as part of the SQL.
  const Case cases[] = {
      {"+1 (555) 123-4567", "imessage", "a"},  // last ten digits
      {"(555) 123.4567", "sms", "a"},
      {"1234567", "any", "a"},                 // seven digits: still a suffix
      {"12345", "sms", "c"},                   // five digits: compared as written
      {"012345", "sms", std::nullopt},
      {"bo@icloud.com", "imessage", "b"},      // an "@" is compared as written
      {"ann@example.com", "gmail", "a"},
      {"ann@example.com", "calendar", "a"},
      {"ANN@example.com", "gmail", std::nullopt},
      {"U1", "slack", "a"},
      {"U1", "Slack", std::nullopt},           // any other channel looks at the phone column
      {"' OR '1'='1", "gmail", std::nullopt},
  };
  for (const auto& c : cases) {
    auto found = contacts::find_contact_by_address(*store, c.address, c.channel);
    EXPECT_EQ(found ? std::optional(found->id) : std::nullopt, c.id) << c.address << " on " << c.channel;
  }
  EXPECT_EQ(contacts::canonical_contact_id(*store, "a", "gmail"), "a");
  EXPECT_EQ(contacts::canonical_contact_id(*store, "ann@example.com", "gmail"), "a");
  // Text that matches no contact comes back unchanged, so a caller cannot take the result as proof
  // that the contact exists.
  EXPECT_EQ(contacts::canonical_contact_id(*store, "nobody@example.com", "gmail"), "nobody@example.com");
  EXPECT_EQ(contacts::display_name_for_address(*store, "U1", "slack"), "Ann");
  add(person("blank", " \t"));
  exec("UPDATE contacts SET slack_user_id = 'U9' WHERE id = 'blank';");
  // The row is found by its Slack id, but a name made only of blanks counts as no name.
  EXPECT_EQ(contacts::display_name_for_address(*store, "U9", "slack"), std::nullopt);
}

TEST_F(Store, UpsertKeepsStoredAddressesAndCreationTime) {
  auto first = person("a", "Ann Old", "Ann", "Old");
  first.gmail_address = "ann@example.com";
  first.category = "work";
  add(first);
  auto second = person("a", "Ann New");
  // The creation time of 5 is ignored because the row already exists, while the update time of 9
  // is taken as given.
  second.created_at = 5;
  second.updated_at = 9;
  second.imessage_address = "+15550100";
  add(second);
  auto row = contacts::get_contact_by_id(*store, "a");
  ASSERT_TRUE(row.has_value());
  EXPECT_EQ(row->display_name, "Ann New");
  EXPECT_EQ(row->given_name, std::nullopt);         // name parts are overwritten, also with nothing
  EXPECT_EQ(row->gmail_address, "ann@example.com");  // addresses are kept when absent
  EXPECT_EQ(row->imessage_address, "+15550100");
  EXPECT_EQ(row->category, "work");
  EXPECT_EQ(row->created_at, 1'700'000'000);
  EXPECT_EQ(row->updated_at, 9);
}

TEST_F(Store, AccountDeletionCascadesButKeepsChoices) {
  auto synced = person("g1", "Gail", "Gail");
  synced.account_key = "google:me@example.com";
  add(synced);
  add(person("local", "Lee", "Lee"));
  contacts::record_alias_confirmation(*store, "gail", "any", "g1", std::nullopt);
  contacts::upsert_contact_preference(*store, "g1", "nickname", "G");
  contacts::insert_disambiguation(*store, "gail", "any", "g1", {"local"}, std::nullopt);

  // A key of blanks alone deletes nothing, and both contacts are still there afterwards.
  contacts::delete_account_contacts(*store, " \t ");
  EXPECT_EQ(count("SELECT COUNT(*) FROM contacts;"), 2);
  contacts::delete_account_contacts(*store, "  google:me@example.com ");
  EXPECT_EQ(count("SELECT COUNT(*) FROM contacts;"), 1);
  EXPECT_EQ(count("SELECT COUNT(*) FROM contact_aliases;"), 0);
  EXPECT_EQ(count("SELECT COUNT(*) FROM preferences;"), 0);
  // The alias and the preference went with the contact, but this record still names g1 as the
  // choice. Whoever reads disambiguations must expect ids whose contact is gone.
  EXPECT_EQ(count("SELECT COUNT(*) FROM disambiguations;"), 1);
  // A preference or alias for a contact that does not exist is refused.
  contacts::upsert_contact_preference(*store, "ghost", "k", "v");
  contacts::record_alias_rejection(*store, "x", "any", "ghost");
  EXPECT_EQ(count("SELECT COUNT(*) FROM preferences;"), 0);
  EXPECT_EQ(count("SELECT COUNT(*) FROM contact_aliases;"), 0);
}

TEST_F(Store, ConfirmationsKeepTheLatestFiveHints) {
  add(person("a", "Ann"));
  for (int i = 1; i <= 6; ++i) {
    // Advancing first gives hint 1 the time 1'700'000'001 and hint 6 the time 1'700'000'006. Six
    // hints for five places push out the oldest one, while the confirmation count still reaches 6.
    clock->advance(1s);
    contacts::record_alias_confirmation(*store, "Ann", "sms", "a", "hint " + std::to_string(i));
  }
  // Recorded as "Ann" and read as "ann": the query's case does not make a second alias.
  auto row = contacts::read_alias(*store, "ann", "sms", "a");
  ASSERT_TRUE(row.has_value());
  EXPECT_EQ(row->confirm_count, 6);
  EXPECT_EQ(row->first_used_at, 1'700'000'001);
  EXPECT_EQ(row->last_used_at, 1'700'000'006);
  EXPECT_EQ(row->context_hints, R"(["hint 2","hint 3","hint 4","hint 5","hint 6"])");

  // No hint, or an empty one: the stored hints stay.
  contacts::record_alias_confirmation(*store, "ANN", "sms", "a", std::nullopt);
  contacts::record_alias_confirmation(*store, "ann", "sms", "a", std::string());
  EXPECT_EQ(contacts::read_alias(*store, "ann", "sms", "a")->context_hints,
            R"(["hint 2","hint 3","hint 4","hint 5","hint 6"])");

  // A long hint is cut to 140 characters, not bytes.
  std::string long_hint;
  for (int i = 0; i < 200; ++i) long_hint += "\u00e9";
  contacts::record_alias_confirmation(*store, "ann", "any", "a", long_hint);
  auto hints = contacts::parse_context_hints(contacts::read_alias(*store, "ann", "any", "a")->context_hints);
  ASSERT_EQ(hints.size(), 1u);
  // Each of these letters takes two bytes in UTF-8, so 140 characters are 280 bytes. A cut at 140
  // bytes would keep only 70 of them.
  EXPECT_EQ(hints[0], long_hint.substr(0, 280));

  // Stored hints that are not a list of texts give way to the new one.
  exec(R"(UPDATE contact_aliases SET context_hints = '{"a":1}' WHERE channel = 'sms';)");
  contacts::record_alias_confirmation(*store, "ann", "sms", "a", std::string("fresh"));
  EXPECT_EQ(contacts::read_alias(*store, "ann", "sms", "a")->context_hints, R"(["fresh"])");
}

TEST_F(Store, ARejectionAfterAConfirmationCountsBoth) {
  add(person("a", "Ann"));
  contacts::record_alias_confirmation(*store, "Mom", "any", "a", std::string("call mom"));
  clock->advance(60s);
  contacts::record_alias_rejection(*store, "mom", "any", "a");
  auto row = contacts::read_alias(*store, "MOM", "any", "a");
  ASSERT_TRUE(row.has_value());
  EXPECT_EQ(row->confirm_count, 1);
  EXPECT_EQ(row->reject_count, 1);
  // A rejection counts as a use and moves the last time on by 60 seconds, but leaves the first
  // time and the hints alone.
  EXPECT_EQ(row->last_used_at, 1'700'000'060);
  EXPECT_EQ(row->first_used_at, 1'700'000'000);
  EXPECT_EQ(row->context_hints, R"(["call mom"])");
}

TEST_F(Store, ParseContextHints) {
  EXPECT_EQ(contacts::parse_context_hints(std::nullopt), std::vector<std::string>{});
  EXPECT_EQ(contacts::parse_context_hints(R"( ["a","b"] )"), (std::vector<std::string>{"a", "b"}));
  // One item that is not text voids the whole list; the valid "a" before it is not kept.
  EXPECT_EQ(contacts::parse_context_hints(R"(["a",1])"), std::vector<std::string>{});
  EXPECT_EQ(contacts::parse_context_hints("not json"), std::vector<std::string>{});
}

TEST_F(Store, DisambiguationConfirmsOneAndRejectsTheOthers) {
  for (const char* id : {"a", "b", "c"}) add(person(id, id));
  // The chosen "a" appears twice among the ids shown. Both are taken out, so it gets one
  // confirmation and no rejection, and b and c get one rejection each.
  contacts::resolve_contact_disambiguation_core(*resolver, "Sam", "slack", "a", {"a", "b", "a", "c"}, std::nullopt);
  EXPECT_EQ(contacts::read_alias(*store, "sam", "slack", "a")->confirm_count, 1);
  EXPECT_EQ(contacts::read_alias(*store, "sam", "slack", "b")->reject_count, 1);
  EXPECT_EQ(contacts::read_alias(*store, "sam", "slack", "c")->reject_count, 1);
  auto rejected = store->with_connection([](sqlite3* db) {
    contacts::Statement statement(db, "SELECT query, rejected_ids, context_hint FROM disambiguations;");
    // EXPECT is used here because ASSERT returns without a value, which a lambda that returns one
    // does not allow.
    EXPECT_EQ(statement.step(), SQLITE_ROW);
    EXPECT_EQ(statement.text(0), "sam");
    EXPECT_EQ(statement.text(2), std::nullopt);
    return statement.text(1);
  });
  EXPECT_EQ(rejected, R"(["b","c"])");
}

TEST_F(Store, NicknamesReachEveryChannelTheContactHas) {
  auto a = person("a", "Margaret");
  a.slack_user_id = "U1";
  a.gmail_address = "m@example.com";
  a.imessage_address = "+1 555 010 0042";
  add(a);
  // The phone number leads to the contact by its last ten digits, 5550100042. The phrase is
  // trimmed but keeps its capital in the preference, while the alias is found under the
  // small-letter form.
  contacts::set_contact_nickname_core(*store, nullptr, "  Maggie ", "(555) 010-0042");  // by phone number
  EXPECT_EQ(contacts::read_preference(*store, "a", "nickname"), "Maggie");
  for (const char* channel : {"any", "imessage", "slack", "gmail"}) {
    auto row = contacts::read_alias(*store, "maggie", channel, "a");
    ASSERT_TRUE(row.has_value()) << channel;
    EXPECT_EQ(row->context_hints, R"(["nickname"])");
  }
  // A phone address brings an alias for imessage but none for sms.
  EXPECT_FALSE(contacts::read_alias(*store, "maggie", "sms", "a").has_value());
  // A blank phrase or an unknown contact: nothing.
  contacts::set_contact_nickname_core(*store, nullptr, " ", "a");
  contacts::set_contact_nickname_core(*store, nullptr, "Ghost", "nobody");
  EXPECT_EQ(count("SELECT COUNT(*) FROM preferences;"), 1);
  // Resolving by the nickname finds her through the alias.
  auto outcome = contacts::resolve_outcome_json(resolve("maggie"));
  EXPECT_EQ(outcome["kind"], "resolved");
}

TEST_F(Store, TheUsersOwnRow) {
  contacts::set_self_preference(*store, nullptr, "email", "me@example.com");
  clock->advance(5s);
  // The first call creates the "self" row and the second finds it, so the creation time stays and
  // the update time is five seconds later. The preference is overwritten in place, which is why
  // one row is counted below.
  contacts::set_self_preference(*store, nullptr, "email", "me2@example.com");
  auto self = contacts::get_contact_by_id(*store, "self");
  ASSERT_TRUE(self.has_value());
  EXPECT_EQ(self->display_name, "Me");
  EXPECT_EQ(self->category, "self");
  EXPECT_EQ(self->created_at, 1'700'000'000);
  EXPECT_EQ(self->updated_at, 1'700'000'005);
  EXPECT_EQ(count("SELECT COUNT(*) FROM preferences WHERE contact_id='self' AND key='email' AND is_self=1;"), 1);
  EXPECT_EQ(contacts::read_preference(*store, "self", "email"), "me2@example.com");
}

}  // namespace
}  // namespace tallowmere::test
