// The system address book copied into the contacts table: each contact's
// row, and the import as one transaction.
#include <gtest/gtest.h>

#include "contacts/system_import.h"
#include "contacts/sqlite.h"
#include "contacts_fixture.h"
#include "platform/sim/contacts_sim.h"

namespace tallowmere::test {
namespace {

using platform::SystemContact;

// Turns system contacts into contact rows and imports a whole simulated address book into the
// contacts table. The row test calls the conversion directly; the fixture tests run the import
// over a vCard file, then count and look up rows in the store. The import reaches that store
// through a global resolver, which the fixture sets before each test and clears afterwards.
const std::filesystem::path k_fixture =
    std::filesystem::path(TALLOWMERE_SOURCE_DIR) / "tests" / "contacts" / "fixtures" / "address_book.vcf";

SystemContact system(std::string display) {
  SystemContact c;
  c.display_name = std::move(display);
  return c;
}

// COUNT(*) yields one row even for an empty table, but the statement must be stepped before its
// column can be read.
std::size_t row_count(contacts::ContactStore& store) {
  return store.with_connection([](sqlite3* db) {
    contacts::Statement count(db, "SELECT COUNT(*) FROM contacts;");
    count.step();
    return static_cast<std::size_t>(count.integer(0).value_or(0));
  });
}

TEST(SystemContactRows, AddressesIdsCategoriesAndRoles) {
  const std::int64_t now = 1'750'000'000;
  struct Case {
    const char* what;
    SystemContact contact;
    // An empty id means the id isn't checked; an empty value in the other four means the row must
    // have none.
    std::optional<std::string> id, imessage, gmail, category, role;
  };
  // The primary phone is second in the list, so taking the first number would fail this case.
  auto phones = system("Mo");
  phones.phones = {"+1 555 0100", "+1 555 0101"};
  phones.primary_phone = "+1 555 0101";
  // With no phone, the first e-mail address serves as the iMessage address as well as the Gmail
  // one.
  auto mail = system("Em");
  mail.emails = {"em@example.com", "em2@example.com"};
  // A spouse stays "personal" even with a company set, unlike the sibling below, whose job decides
  // both category and role.
  auto spouse = system("Sp");
  spouse.relationships = {"Spouse"};
  spouse.company = "Acme";
  // "Other" gives no role, so the search goes on to the next label, whose marker is stripped
  // before it is matched.
  auto grandmother = system("Gr");
  grandmother.relationships = {"Other", "_$!<Grandmother>!$_"};
  auto sibling = system("Si");
  sibling.relationships = {"Sibling", "Other"};
  sibling.company = "Acme";
  sibling.job_title = "CTO";
  // An empty job title counts as absent, so the role is "Acme" alone, without an "at".
  auto company = system("Co");
  company.company = "Acme";
  company.job_title = "";
  auto title = system("Ti");
  title.job_title = "Chief";
  const Case cases[] = {
      {"mobile beats home", phones, "system:+1 555 0101", "+1 555 0101", std::nullopt, std::nullopt, std::nullopt},
      {"e-mail only", mail, "system:em@example.com", "em@example.com", "em@example.com", std::nullopt, std::nullopt},
      {"spouse", spouse, std::nullopt, std::nullopt, std::nullopt, "personal", "Spouse"},
      {"marked grandmother", grandmother, std::nullopt, std::nullopt, std::nullopt, "family", "Grandmother"},
      {"sibling: the job decides", sibling, std::nullopt, std::nullopt, std::nullopt, "work", "CTO at Acme"},
      {"company only", company, std::nullopt, std::nullopt, std::nullopt, "work", "Acme"},
      {"title only", title, std::nullopt, std::nullopt, std::nullopt, "work", "Chief"},
  };
  for (const auto& c : cases) {
    auto row = contacts::system_contact_to_record(c.contact, now);
    ASSERT_TRUE(row.has_value()) << c.what;
    if (c.id) {
      EXPECT_EQ(row->id, *c.id) << c.what;
    }
    EXPECT_EQ(row->imessage_address, c.imessage) << c.what;
    EXPECT_EQ(row->gmail_address, c.gmail) << c.what;
    EXPECT_EQ(row->category, c.category) << c.what;
    EXPECT_EQ(row->role, c.role) << c.what;
    EXPECT_EQ(row->source, "apple");
    EXPECT_EQ(row->created_at, now);
  }
  // Nothing to address it by: a new random id each time.
  const auto first = contacts::system_contact_to_record(company, now);
  const auto second = contacts::system_contact_to_record(company, now);
  EXPECT_TRUE(first->id.starts_with("system:"));
  // Without a phone or e-mail there is nothing stable to derive an id from, so a repeated import
  // can't find the earlier row.
  EXPECT_NE(first->id, second->id);
  // Nothing to name it by: no row.
  EXPECT_FALSE(contacts::system_contact_to_record(system("  "), now).has_value());
  // Nested markers are peeled until the bare word is left; a label that is blank inside its marker
  // gives no role.
  EXPECT_EQ(contacts::relationship_role("_$!<_$!<Child>!$_>!$_"), "Child");
  EXPECT_EQ(contacts::relationship_role("_$!< >!$_"), std::nullopt);
}

class SystemImport : public ContactsFixture {
 protected:
  void SetUp() override {
    ContactsFixture::SetUp();
    contacts::testing::set_global_contact_resolver(resolver);
    book.set_vcf(k_fixture);
  }
  // The resolver is global, so leaving it set would let a later test write into this test's store.
  void TearDown() override { contacts::testing::set_global_contact_resolver(nullptr); }

  std::expected<std::uint64_t, std::string> import() { return contacts::import_contacts_core(book, nullptr, "_"); }

  platform::sim::SimContacts book;
};

TEST_F(SystemImport, ImportsAndReimportsInPlace) {
  ASSERT_EQ(import(), 7u);
  EXPECT_EQ(row_count(*store), 7u);
  auto priya = contacts::get_contact_by_id(*store, "system:+1 555 010 0101");
  ASSERT_TRUE(priya.has_value());
  EXPECT_EQ(priya->display_name, "Priya Raman");
  EXPECT_EQ(priya->gmail_address, "priya@example.com");
  EXPECT_EQ(priya->role, "CTO at Acme Rockets");
  // The imported people are found by name.
  auto found = resolve("Priya", "imessage");
  ASSERT_TRUE(std::holds_alternative<contacts::Resolved>(found));
  EXPECT_EQ(std::get<contacts::Resolved>(found).contact.id, "system:+1 555 010 0101");

  // Learned Slack identity survives a re-import; a stale system id does not.
  priya->slack_user_id = "U777";
  // The book supplies no such id for her, and the import clears the stored value instead of
  // keeping it.
  priya->apple_contact_id = "old";
  add(*priya);
  // Without this step updated_at could equal created_at, and the check that it moved would fail.
  clock->advance(std::chrono::seconds(60));
  ASSERT_EQ(import(), 7u);
  auto again = contacts::get_contact_by_id(*store, "system:+1 555 010 0101");
  EXPECT_EQ(again->slack_user_id, "U777");
  EXPECT_EQ(again->apple_contact_id, std::nullopt);
  EXPECT_EQ(again->created_at, priya->created_at);
  EXPECT_GT(again->updated_at, priya->created_at);
  // Widgets Ltd has no address: a second row.
  EXPECT_EQ(row_count(*store), 8u);
}

TEST_F(SystemImport, AnSqliteErrorRollsTheWholeImportBack) {
  store->with_connection([](sqlite3* db) {
    // The trigger fails only the insert of Grace. ABORT undoes that one statement and leaves the
    // transaction open, so the rows before her go away only if the import itself rolls back.
    ASSERT_FALSE(contacts::exec_batch(db,
                                      "CREATE TRIGGER poison BEFORE INSERT ON contacts WHEN NEW.display_name = 'Grace'\n"
                                      "BEGIN SELECT RAISE(ABORT, 'poisoned row'); END;"));
  });
  // Stored before the import's transaction begins, so the rollback must leave it in place.
  add(person("kept", "Kept Before"));
  auto failed = import();
  ASSERT_FALSE(failed.has_value());
  EXPECT_EQ(failed.error(), "poisoned row");
  EXPECT_EQ(row_count(*store), 1u);  // not one of the five rows before Grace stayed
  // The connection is usable afterwards.
  add(person("after", "After"));
  // The kept row plus this one; a new write also shows that the failed import left the connection
  // working.
  EXPECT_EQ(row_count(*store), 2u);
}

TEST_F(SystemImport, RefusedOrUnregisteredImportsStoreNothing) {
  book.set_denied(true);
  EXPECT_EQ(book.request_access().value(), platform::ContactsAuthorization::Denied);
  // A refusal is a successful import of zero contacts, not an error.
  EXPECT_EQ(import(), 0u);
  EXPECT_EQ(row_count(*store), 0u);

  book.set_denied(false);
  ASSERT_EQ(book.request_access().value(), platform::ContactsAuthorization::Granted);
  contacts::testing::set_global_contact_resolver(nullptr);
  // Without a resolver there is no store to write to, yet the call still returns 7, so the result
  // must not be read as the number of rows stored.
  EXPECT_EQ(import(), 7u);
  EXPECT_EQ(row_count(*store), 0u);

  // Access is still granted here, so the error comes from reading the file and not from a refusal.
  book.set_vcf(dir / "missing.vcf");
  auto failed = import();
  ASSERT_FALSE(failed.has_value());
  EXPECT_TRUE(failed.error().starts_with("os error: ")) << failed.error();
}

}  // namespace
}  // namespace tallowmere::test
