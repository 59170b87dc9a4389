// The address book as the program reads it: vCards mapped to system
// contacts, and the remembered outcome of opening the book.
#include <gtest/gtest.h>

#include <fstream>

#include "platform/sim/contacts_sim.h"
#include "platform/vcard.h"
#include "support/temp_dir.h"

namespace tallowmere::test {
namespace {

using platform::SystemContact;

// Built from the source directory given at compile time, so the test finds the fixture from
// whatever directory it is run in.
const std::filesystem::path k_fixture =
    std::filesystem::path(TALLOWMERE_SOURCE_DIR) / "tests" / "contacts" / "fixtures" / "address_book.vcf";

// Everything but the display name keeps its default. Since whole contacts are compared, a field
// the test does not set must also come back at its default.
SystemContact contact(std::string display) {
  SystemContact c;
  c.display_name = std::move(display);
  return c;
}

TEST(VCards, FixtureMapsToSystemContacts) {
  // Binary mode hands the parser the file's exact bytes, including line endings and bytes that are
  // not valid UTF-8.
  std::ifstream in(k_fixture, std::ios::binary);
  ASSERT_TRUE(in) << k_fixture;
  const std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  const auto read = platform::system_contacts_from_vcards(text);

  std::vector<SystemContact> expected;
  auto priya = contact("Priya Raman");
  priya.emails = {"priya@example.com"};
  priya.phones = {"+1 555 010 0100", "+1 555 010 0101"};
  priya.primary_phone = "+1 555 010 0101";  // the mobile number wins over home
  priya.given_name = "Priya";
  priya.family_name = "Raman";
  priya.company = "Acme Rockets";
  priya.job_title = "CTO";
  expected.push_back(priya);
  auto ann = contact("Ann");  // a blank formatted name falls back to the names
  ann.phones = {"+1-555-010-0200"};
  ann.primary_phone = "+1-555-010-0200";
  ann.relationships = {"Spouse"};
  ann.given_name = "Ann";
  expected.push_back(ann);
  auto jurgen = contact("J\u00fcrgen M\u00fcller");  // quoted-printable names
  jurgen.phones = {"555 0300", "555 0301"};
  jurgen.primary_phone = "555 0301";
  jurgen.given_name = "J\u00fcrgen";
  jurgen.family_name = "M\u00fcller";
  expected.push_back(jurgen);
  // With no name to show, the e-mail address is expected to serve as the display name; the next
  // contact does the same with its company.
  auto only = contact("only@example.com");
  only.emails = {"only@example.com"};
  expected.push_back(only);
  auto widgets = contact("Widgets Ltd");
  widgets.company = "Widgets Ltd";
  expected.push_back(widgets);
  auto grace = contact("Grace");
  grace.phones = {"555 0400"};
  grace.primary_phone = "555 0400";
  grace.relationships = {"Spouse", "Other"};
  expected.push_back(grace);
  // U+FFFD is the Unicode replacement character: undecodable input must neither lose the contact
  // nor leave invalid text in its name.
  auto bad = contact("Bad \ufffd Bytes");
  bad.emails = {"bad@example.com"};
  expected.push_back(bad);

  // The sizes must match before the loop, which indexes both lists; the contacts are also expected
  // in the order listed above.
  ASSERT_EQ(read.size(), expected.size());
  for (std::size_t i = 0; i < expected.size(); ++i) EXPECT_EQ(read[i], expected[i]) << expected[i].display_name;
}

TEST(VCards, PhoneKindsDecideThePrimaryNumber) {
  struct Case {
    const char* tels;
    const char* primary;
  };
  // Mobile beats home, and the first of two mobiles wins (2, not 3). Work beats home, but a number
  // marked both fax and work does not count as work, so 3 is chosen over 1. With no preferred kind
  // the first number is taken, and an empty one is passed over, which leaves 7.
  const Case cases[] = {
      {"TEL;TYPE=HOME:1\nTEL;TYPE=CELL:2\nTEL;TYPE=CELL:3\n", "2"},
      {"TEL;TYPE=PAGER:9\n", "9"},
      {"TEL;TYPE=FAX,WORK:1\nTEL;TYPE=HOME:2\nTEL;TYPE=WORK:3\n", "3"},
      {"TEL;TYPE=main:1\nTEL:2\n", "1"},
      {"TEL:\nTEL;TYPE=x-custom:7\n", "7"},
  };
  for (const auto& c : cases) {
    const auto read = platform::system_contacts_from_vcards(std::string("BEGIN:VCARD\nFN:P\n") + c.tels + "END:VCARD\n");
    ASSERT_EQ(read.size(), 1u) << c.tels;
    EXPECT_EQ(read[0].primary_phone, c.primary) << c.tels;
  }
}

TEST(VCards, DamagedTextsGiveWhatCanBeRead) {
  // Unterminated cards, stray lines, a nested card, no line breaks at the end.
  const auto read = platform::system_contacts_from_vcards(
      "garbage\nEND:VCARD\nBEGIN:VCARD\nFN:One\nAGENT:\nBEGIN:VCARD\nFN:Inner\nEND:VCARD\nEND:VCARD\n"
      "BEGIN:VCARD\nFN:Unfinished");
  // The stray END is ignored, the nested card neither renames the outer one nor becomes a contact,
  // and the card without an END is dropped.
  ASSERT_EQ(read.size(), 1u);
  EXPECT_EQ(read[0].display_name, "One");

  // 50,000 cards, many with one id, some without any name: read in order.
  std::string many;
  for (int i = 0; i < 50'000; ++i) {
    many += i % 10 == 0 ? "BEGIN:VCARD\nUID:same\nNOTE:x\nEND:VCARD\n"
                        : "BEGIN:VCARD\nUID:same\nFN:P" + std::to_string(i) + "\nEND:VCARD\n";
  }
  const auto all = platform::system_contacts_from_vcards(many);
  // Every tenth card has no name and is left out: 50,000 less 5,000 is 45,000. Card 0 is one of
  // those, so the list starts at P1. The shared UID must not merge cards.
  ASSERT_EQ(all.size(), 45'000u);
  EXPECT_EQ(all.front().display_name, "P1");
  EXPECT_EQ(all.back().display_name, "P49999");
}

TEST(SimulatedAddressBook, RemembersTheLastOpening) {
  TempDir dir;
  platform::sim::SimContacts book;
  using platform::ContactsAuthorization;
  EXPECT_EQ(book.authorization_status(), ContactsAuthorization::NotDetermined);
  // Reading while the status is still undetermined opens the book, and that success is what turns
  // the status to Granted.
  EXPECT_TRUE(book.read_contacts_if_authorized().value().empty());  // an empty book
  EXPECT_EQ(book.authorization_status(), ContactsAuthorization::Granted);

  book.set_denied(true);
  // A refusal is an ordinary value when asking for access, but an error when reading all contacts
  // directly.
  EXPECT_EQ(book.request_access().value(), ContactsAuthorization::Denied);
  EXPECT_EQ(book.authorization_status(), ContactsAuthorization::Denied);
  auto refused = book.read_all_contacts();
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error().to_string(), "permission denied: contacts");

  // After a refusal the book is not touched again until access is granted.
  book.set_denied(false);
  book.set_vcf(k_fixture);
  // The book could be opened now, yet the remembered refusal still gives an empty list rather than
  // an error. Only the explicit request below opens it again.
  EXPECT_TRUE(book.read_contacts_if_authorized().value().empty());
  EXPECT_EQ(book.request_access().value(), ContactsAuthorization::Granted);
  EXPECT_EQ(book.read_contacts_if_authorized().value().size(), 7u);

  book.set_vcf(dir / "missing.vcf");
  auto missing = book.read_contacts_if_authorized();
  // An unreadable file is reported as an error and not as an empty book, and it does not undo the
  // access already granted.
  ASSERT_FALSE(missing.has_value());
  EXPECT_TRUE(missing.error().to_string().starts_with("os error: cannot read ")) << missing.error().to_string();
  EXPECT_EQ(book.authorization_status(), ContactsAuthorization::Granted);
}

}  // namespace
}  // namespace tallowmere::test
