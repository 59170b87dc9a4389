// The address book through `tallowmere --headless`: access asked for and
// refused, the simulated book loaded from a vCard file and imported, the
// imported people resolved by name, and the contact list uploaded to the
// fake service in full, not at all, then as changes.
#include <gtest/gtest.h>

#include <algorithm>
#include <fstream>

#include "support/endpoints.h"
#include "support/fake_service.h"
#include "support/headless_session.h"
#include "support/headless_sign_in.h"
#include "support/routes_auth.h"
#include "support/routes_contacts.h"
#include "support/temp_dir.h"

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

TEST(HeadlessImport, ImportResolveAndUpload) {
  FakeService svc;
  ASSERT_TRUE(svc.start({.tls = true}).has_value());
  auto provider = OpenIdProvider::install(svc);
  auto routes = ContactsRoutes::install(svc, {.auth = provider});
  TempDir files;
  ASSERT_TRUE(write_endpoints_file(endpoints_for(svc), files / "endpoints.json").has_value());
  HeadlessSession session({"--endpoints", (files / "endpoints.json").string()});
  auto user = sign_in_through_driver(session, svc);
  ASSERT_TRUE(user.has_value()) << user.error();

  EXPECT_EQ(session.call("contacts_authorization")["ok"], "notDetermined");
  session.send_json(OrderedJson{{"sim", "contacts"}, {"denied", true}});
  EXPECT_EQ(session.call("request_contacts_access")["ok"], "denied");
  EXPECT_EQ(session.call("contacts_authorization")["ok"], "denied");
  // Refused earlier: nothing is read, the stored (empty) list still goes up.
  EXPECT_EQ(session.call("import_system_contacts")["ok"], 0);

  write_text(files / "book.vcf", k_book);
  session.send_json(OrderedJson{{"sim", "contacts"}, {"vcf", (files / "book.vcf").string()}, {"denied", false}});
  EXPECT_EQ(session.call("request_contacts_access")["ok"], "granted");
  EXPECT_EQ(session.call("contacts_authorization")["ok"], "granted");

  auto priya = session.call("resolve_contact", OrderedJson{{"query", "Priya"}, {"channel", "imessage"}});
  EXPECT_EQ(priya["ok"]["kind"], "resolved") << json::dump(priya);
  EXPECT_EQ(priya["ok"]["contacts"]["id"], "system:+1 555 010 0101");

  // The same book again: nothing to send.
  EXPECT_EQ(session.call("import_system_contacts")["ok"], 2);
  // One person's title changes.
  std::string changed(k_book);
  changed.replace(changed.find("Editor"), 6, "Chief Editor");
  write_text(files / "book.vcf", changed);
  EXPECT_EQ(session.call("import_system_contacts")["ok"], 2);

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
  session.send_json(OrderedJson{{"sim", "contacts"}, {"vcf", 3}});
  EXPECT_EQ(session.finish(), 0);
}

}  // namespace
}  // namespace tallowmere::test
