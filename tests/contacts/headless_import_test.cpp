// The address book through `tallowmere --headless`: access asked for and
// refused, the simulated book loaded from a vCard file and imported, the
// imported people resolved by name, and the contact list uploaded to the
// fake service in full, not at all, then as changes.
#include <gtest/gtest.h>

#include <algorithm>
#include <fstream>

#include "headless_contacts_fixture.h"

namespace tallowmere::test {
namespace {

using json::OrderedJson;

void write_text(const std::filesystem::path& path, std::string_view text) {
  std::ofstream out(path, std::ios::binary);
  out << text;
}

constexpr std::string_view k_book =
    "BEGIN:VCARD\r\nVERSION:3.0\r\nFN:Priya Raman\r\nN:Raman;Priya;;;\r\nTEL;TYPE=CELL:+1 555 010 0101\r\n"
    "EMAIL:priya@example.com\r\nEND:VCARD\r\n"
    "BEGIN:VCARD\r\nVERSION:3.0\r\nFN:Sam Okoye\r\nEMAIL:sam@example.com\r\nTITLE:Editor\r\nEND:VCARD\r\n";

class HeadlessImport : public HeadlessContactsBase {};

TEST_F(HeadlessImport, ImportResolveAndUpload) {
  HeadlessSession& driver = *session;

  EXPECT_EQ(driver.call("contacts_authorization")["ok"], "notDetermined");
  driver.send_json(OrderedJson{{"sim", "contacts"}, {"denied", true}});
  EXPECT_EQ(driver.call("request_contacts_access")["ok"], "denied");
  EXPECT_EQ(driver.call("contacts_authorization")["ok"], "denied");
  // Refused earlier: nothing is read, the stored (empty) list still goes up.
  EXPECT_EQ(driver.call("import_system_contacts")["ok"], 0);

  write_text(files / "book.vcf", k_book);
  driver.send_json(OrderedJson{{"sim", "contacts"}, {"vcf", (files / "book.vcf").string()}, {"denied", false}});
  EXPECT_EQ(driver.call("request_contacts_access")["ok"], "granted");
  EXPECT_EQ(driver.call("contacts_authorization")["ok"], "granted");

  auto priya = driver.call("resolve_contact", OrderedJson{{"query", "Priya"}, {"channel", "imessage"}});
  EXPECT_EQ(priya["ok"]["kind"], "resolved") << json::dump(priya);
  EXPECT_EQ(priya["ok"]["contacts"]["id"], "system:+1 555 010 0101");

  // The same book again: nothing to send.
  EXPECT_EQ(driver.call("import_system_contacts")["ok"], 2);
  // One person's title changes.
  std::string changed(k_book);
  changed.replace(changed.find("Editor"), 6, "Chief Editor");
  write_text(files / "book.vcf", changed);
  EXPECT_EQ(driver.call("import_system_contacts")["ok"], 2);

  const auto uploads = routes->uploads();
  ASSERT_EQ(uploads.size(), 3u);  // the empty list, the full book, the change
  for (const auto& upload : uploads) {
    EXPECT_EQ(upload.user, DevUser{}.sub);
    // The ID token (a JWT), not the access token ("at-…").
    EXPECT_FALSE(upload.bearer.starts_with("at-")) << upload.bearer;
    EXPECT_EQ(std::count(upload.bearer.begin(), upload.bearer.end(), '.'), 2) << upload.bearer;
  }
  EXPECT_EQ(uploads[0].body["full"], nlohmann::json::array());
  ASSERT_EQ(uploads[1].body["full"].size(), 2u);
  EXPECT_FALSE(uploads[2].body.contains("full"));
  ASSERT_EQ(uploads[2].body["modified"].size(), 1u);
  EXPECT_EQ(uploads[2].body["modified"][0]["role"], "Chief Editor");
  EXPECT_EQ(uploads[2].body["modified"][0]["contact_id"], "system:sam@example.com");

  // Bad driver lines are answered, not obeyed.
  driver.send_json(OrderedJson{{"sim", "contacts"}, {"vcf", 3}});
  EXPECT_EQ(driver.finish(), 0);
}

}  // namespace
}  // namespace tallowmere::test
