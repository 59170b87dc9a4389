// The people pickers' ranked list and the onboarding roster, through their
// commands as the UI calls them.
#include <gtest/gtest.h>

#include <fmt/format.h>

#include "contacts/roster.h"
#include "contacts_fixture.h"
#include "ipc/command.h"
#include "shell/headless/headless_shell.h"
#include "util/json.h"

namespace tallowmere::test {
namespace {

// Runs the ranked contact list and the saving of onboarding rows as UI commands, then checks the
// outcome with direct calls on the contact store. Setup publishes the fixture's resolver as the
// global one, so command bodies, which get no resolver from the test, work on the store that the
// test fills. People go in with add, commands go through invoke, and each reply comes back as JSON
// text or a marker string.
class Roster : public ContactsFixture {
 protected:
  void SetUp() override {
    ContactsFixture::SetUp();
    contacts::testing::set_global_contact_resolver(resolver);
  }
  // Unset so that the next test in the process does not start with this test's resolver.
  void TearDown() override { contacts::testing::set_global_contact_resolver(nullptr); }

  // Looks the command up, parses the text, reads it against the row's parameters and calls the
  // body. Refused arguments and a failing body both give "<rejected>", so a reply alone cannot
  // tell them apart. args must be valid JSON, since the parse result is dereferenced at once.
  std::string invoke(std::string_view name, const std::string& args) {
    const ipc::CommandRow* row = ipc::find_command(name);
    if (row == nullptr) return "<no such command>";
    ipc::Payload payload = *json::parse_strict(args);
    auto read = ipc::read_args(name, row->params, payload);
    if (!read) return "<rejected>";
    ipc::Call call(name, "main", shell, nullptr, *read, ipc::Responder());
    auto reply = row->body(call);
    return reply ? json::dump(*reply) : "<rejected>";
  }

  contacts::ContactRecord reachable(std::string id, std::int64_t updated) {
    auto r = person(id, "Person " + id);
    r.imessage_address = "+1555" + id;
    r.updated_at = updated;
    return r;
  }

  shell::HeadlessShell shell;
};

TEST_F(Roster, RankedContactsListsTheFiftyNewestOnTheirFirstAddress) {
  // Newer than nearly everyone added later, yet the list stays empty: the user's own row is left
  // out for what it is, not for its rank.
  auto self = reachable("self", 1'900'000'000);
  add(self);
  EXPECT_EQ(invoke("ranked_contacts", "{}"), "[]");

  for (int i = 0; i < 60; ++i) add(reachable(fmt::format("p{:02}", i), 1'700'000'000 + i));
  auto both = reachable("both", 1'800'000'000);
  both.slack_user_id = "U1";
  both.gmail_address = "both@example.com";
  add(both);
  auto mail = reachable("mail", 1'800'000'000);  // same time: stays after "both"
  mail.imessage_address.reset();
  mail.gmail_address = "";
  add(mail);
  auto none = person("none", "Unreachable");
  none.updated_at = 1'900'000'000;
  add(none);

  const auto list = contacts::ranked_contacts(*store);
  ASSERT_EQ(list.size(), 50u);
  EXPECT_EQ(list[0], (contacts::RankedContactEntry{"both", "Person both", "slack", "U1"}));
  EXPECT_EQ(list[1], (contacts::RankedContactEntry{"mail", "Person mail", "email", ""}));
  EXPECT_EQ(list[2], (contacts::RankedContactEntry{"p59", "Person p59", "sms", "+1555p59"}));
  // "both" and "mail" take places 0 and 1, p59 takes 2, and each later place is one second older,
  // so place 49 holds p12.
  EXPECT_EQ(list[49].id, "p12");

  const auto reply = invoke("ranked_contacts", "{}");
  EXPECT_EQ(reply.substr(0, 62), R"([{"id":"both","displayName":"Person both","channel":"slack","h)");
}

TEST_F(Roster, SaveRosterRecordsPositionsOfKnownPeopleOnly) {
  auto ann = person("ann", "Ann");
  ann.gmail_address = "ann@example.com";
  add(ann);
  auto bo = person("bo", "Bo");
  bo.imessage_address = "+1 (555) 010-0200";
  add(bo);
  auto cy = person("cy", "Cy");
  cy.slack_user_id = "U123";
  add(cy);

  const std::string rows = R"([
      {"displayName":"Ann","channel":"email","handle":"  ann@example.com "},
      {"displayName":"Nobody","channel":"sms","handle":"+15550999999"},
      ["Cy","slack","U123"],
      {"displayName":"Ann again","channel":"Email","handle":"ann@example.com"},
      {"displayName":"Bo","channel":"imessage","handle":"555-010-0200"}])";
  EXPECT_EQ(invoke("save_roster", R"({"rows":)" + rows + R"(,"userEmail":"  ","userPhone":" +15550100 "})"),
            "null");
  // The value is the row's place in the request, counted from 1. The unknown person still uses up
  // place 2, and Ann's repeat in row 4 does not move her from 1.
  EXPECT_EQ(contacts::read_preference(*store, "ann", "top_delegate"), "1");
  EXPECT_EQ(contacts::read_preference(*store, "cy", "top_delegate"), "3");
  EXPECT_EQ(contacts::read_preference(*store, "bo", "top_delegate"), "5");
  EXPECT_EQ(contacts::read_preference(*store, "self", "email"), std::nullopt);
  EXPECT_EQ(contacts::read_preference(*store, "self", "phone"), "+15550100");
  // Nobody new: only "self" was added.
  EXPECT_EQ(contacts::load_all_contacts(*store).size(), 4u);

  // A malformed row refuses the whole command before anything is written.
  EXPECT_EQ(invoke("save_roster", R"({"rows":[{"channel":"slack","handle":"U123"}],"userEmail":"me@x.io",)"
                                  R"("userPhone":""})"),
            "<rejected>");
  EXPECT_EQ(contacts::read_preference(*store, "self", "email"), std::nullopt);
}

}  // namespace
}  // namespace tallowmere::test
