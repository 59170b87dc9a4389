// Resolution through `tallowmere --headless`, as the main surface drives it:
// a name resolved, a choice announced, a typo forgiven, and a confirmation
// that changes the next answer and reaches the fake service as a learning
// event. The contacts are written into the program's own database file by
// a second connection while the program runs.
#include <gtest/gtest.h>

#include "contacts/records.h"
#include "contacts/store.h"
#include "contacts_fixture.h"
#include "support/endpoints.h"
#include "support/fake_service.h"
#include "support/headless_session.h"
#include "support/headless_sign_in.h"
#include "support/routes_auth.h"
#include "support/routes_contacts.h"

namespace tallowmere::test {
namespace {

using json::OrderedJson;

constexpr const char* k_choice_event = "tallowmere://contacts-disambiguation";

contacts::ContactRecord mailable(std::string id, std::string display, std::string given, std::string email) {
  auto r = person(std::move(id), std::move(display), std::move(given));
  r.gmail_address = std::move(email);
  return r;
}

TEST(HeadlessContacts, ResolveChooseAndLearn) {
  FakeService svc;
  ASSERT_TRUE(svc.start({.tls = true}).has_value());
  auto provider = OpenIdProvider::install(svc);
  auto routes = ContactsRoutes::install(svc, {.auth = provider});
  TempDir files;
  ASSERT_TRUE(write_endpoints_file(endpoints_for(svc), files / "endpoints.json").has_value());
  HeadlessSession session({"--endpoints", (files / "endpoints.json").string()});
  auto user = sign_in_through_driver(session, svc);
  ASSERT_TRUE(user.has_value()) << user.error();

  // An empty contact book answers, and the database exists once it has.
  EXPECT_EQ(session.call("resolve_contact", OrderedJson{{"query", "John"}, {"channel", "gmail"}})["ok"],
            OrderedJson::parse(R"({"kind":"notFound"})"));
  {
    auto store = contacts::open_contacts_database(session.data_home() / "ai.tallowmere.app" / "contacts.sqlite");
    ASSERT_TRUE(store.has_value()) << store.error().message;
    contacts::upsert_contact(**store, mailable("john", "John Smith", "John", "john@example.com"));
    contacts::upsert_contact(**store, mailable("sam-a", "Sam Archer", "Sam", "sam.a@example.com"));
    contacts::upsert_contact(**store, mailable("sam-b", "Sam Baker", "Sam", "sam.b@example.com"));
  }

  auto john = session.call("resolve_contact", OrderedJson{{"query", " John "}, {"channel", "gmail"}});
  EXPECT_EQ(john["ok"]["kind"], "resolved") << json::dump(john);
  EXPECT_EQ(john["ok"]["contacts"]["id"], "john");
  EXPECT_EQ(john["ok"]["contacts"]["hint"], "john@example.com");
  EXPECT_EQ(john["ok"]["contacts"]["confidence"], 0.375);
  EXPECT_TRUE(session.events(k_choice_event).empty());

  auto sam = session.call("resolve_contact",
                          OrderedJson{{"query", "Sam"}, {"channel", "gmail"}, {"contextHint", "lunch with sam"}});
  ASSERT_EQ(sam["ok"]["kind"], "needsDisambiguation") << json::dump(sam);
  const auto announced = session.events(k_choice_event);
  ASSERT_EQ(announced.size(), 1u);
  EXPECT_EQ(json::dump(announced[0]),
            json::dump(OrderedJson{{"query", "Sam"}, {"channel", "gmail"}, {"contextHint", "lunch with sam"},
                                   {"candidates", sam["ok"]["contacts"]}}));
  EXPECT_EQ(sam["ok"]["contacts"][0]["id"], "sam-a");
  EXPECT_EQ(sam["ok"]["contacts"][1]["id"], "sam-b");

  auto typo = session.call("resolve_contact", OrderedJson{{"query", "jonh smiht"}, {"channel", "gmail"}});
  EXPECT_EQ(typo["ok"]["kind"], "resolved") << json::dump(typo);
  EXPECT_EQ(typo["ok"]["contacts"]["id"], "john");
  EXPECT_EQ(typo["ok"]["contacts"]["confidence"], 0.0);

  // The user picks the second Sam, by address as the UI may pass it.
  auto confirmed = session.call("record_contact_confirmation",
                                OrderedJson{{"query", "Sam"}, {"channel", "gmail"}, {"contactId", "sam.b@example.com"}});
  EXPECT_TRUE(confirmed["ok"].is_null()) << json::dump(confirmed);
  auto again = session.call("resolve_contact", OrderedJson{{"query", "sam"}, {"channel", "gmail"}});
  EXPECT_EQ(again["ok"]["kind"], "resolved") << json::dump(again);
  EXPECT_EQ(again["ok"]["contacts"]["id"], "sam-b");
  EXPECT_EQ(again["ok"]["contacts"]["hint"], "Used today");
  EXPECT_EQ(session.events(k_choice_event).size(), 1u);

  ASSERT_TRUE(routes->wait_for_learned(1));
  const auto learned = routes->learned();
  EXPECT_EQ(learned[0].user, DevUser{}.sub);
  EXPECT_EQ(learned[0].op.dump(), R"({"action":"remember_alias","channel":"gmail","contact_id":"sam-b","query":"Sam"})");

  // The display name behind an address, and none for an unknown one.
  EXPECT_EQ(session.call("contact_display_name", OrderedJson{{"address", "john@example.com"}, {"channel", "gmail"}})["ok"],
            "John Smith");
  EXPECT_TRUE(session.call("contact_display_name", OrderedJson{{"address", "x@example.com"}, {"channel", "gmail"}})["ok"]
                  .is_null());
  EXPECT_EQ(session.finish(), 0);
}

}  // namespace
}  // namespace tallowmere::test
