// Resolution through `tallowmere --headless`, as the main surface drives it:
// a name resolved, a choice announced, a typo forgiven, and a confirmation
// that changes the next answer and reaches the fake service as a learning
// event. The contacts are written into the program's own database file by
// a second connection while the program runs.
#include <gtest/gtest.h>

#include "contacts/records.h"
#include "contacts/store.h"
#include "contacts_fixture.h"
#include "headless_contacts_fixture.h"

namespace tallowmere::test {
namespace {

using json::OrderedJson;

constexpr const char* k_choice_event = "tallowmere://contacts-disambiguation";

contacts::ContactRecord mailable(std::string id, std::string display, std::string given, std::string email) {
  auto r = person(std::move(id), std::move(display), std::move(given));
  r.gmail_address = std::move(email);
  return r;
}

class HeadlessContacts : public HeadlessContactsBase {};

TEST_F(HeadlessContacts, ResolveChooseAndLearn) {
  HeadlessSession& driver = *session;

  // An empty contact book answers, and the database exists once it has.
  EXPECT_EQ(driver.call("resolve_contact", OrderedJson{{"query", "John"}, {"channel", "gmail"}})["ok"],
            OrderedJson::parse(R"({"kind":"notFound"})"));
  {
    auto store = contacts::open_contacts_database(driver.data_home() / "ai.tallowmere.app" / "contacts.sqlite");
    ASSERT_TRUE(store.has_value()) << store.error().message;
    contacts::upsert_contact(**store, mailable("john", "John Smith", "John", "john@example.com"));
    contacts::upsert_contact(**store, mailable("sam-a", "Sam Archer", "Sam", "sam.a@example.com"));
    contacts::upsert_contact(**store, mailable("sam-b", "Sam Baker", "Sam", "sam.b@example.com"));
  }

  auto john = driver.call("resolve_contact", OrderedJson{{"query", " John "}, {"channel", "gmail"}});
  EXPECT_EQ(john["ok"]["kind"], "resolved") << json::dump(john);
  EXPECT_EQ(john["ok"]["contacts"]["id"], "john");
  EXPECT_EQ(john["ok"]["contacts"]["hint"], "john@example.com");
  EXPECT_EQ(john["ok"]["contacts"]["confidence"], 0.375);
  EXPECT_TRUE(driver.events(k_choice_event).empty());

  auto sam = driver.call("resolve_contact",
                          OrderedJson{{"query", "Sam"}, {"channel", "gmail"}, {"contextHint", "lunch with sam"}});
  ASSERT_EQ(sam["ok"]["kind"], "needsDisambiguation") << json::dump(sam);
  const auto announced = driver.events(k_choice_event);
  ASSERT_EQ(announced.size(), 1u);
  EXPECT_EQ(json::dump(announced[0]),
            json::dump(OrderedJson{{"query", "Sam"}, {"channel", "gmail"}, {"contextHint", "lunch with sam"},
                                   {"candidates", sam["ok"]["contacts"]}}));
  EXPECT_EQ(sam["ok"]["contacts"][0]["id"], "sam-a");
  EXPECT_EQ(sam["ok"]["contacts"][1]["id"], "sam-b");

  auto typo = driver.call("resolve_contact", OrderedJson{{"query", "jonh smiht"}, {"channel", "gmail"}});
  EXPECT_EQ(typo["ok"]["kind"], "resolved") << json::dump(typo);
  EXPECT_EQ(typo["ok"]["contacts"]["id"], "john");
  EXPECT_EQ(typo["ok"]["contacts"]["confidence"], 0.0);

  // The user picks the second Sam, by address as the UI may pass it.
  auto confirmed = driver.call("record_contact_confirmation",
                                OrderedJson{{"query", "Sam"}, {"channel", "gmail"}, {"contactId", "sam.b@example.com"}});
  EXPECT_TRUE(confirmed["ok"].is_null()) << json::dump(confirmed);
  auto again = driver.call("resolve_contact", OrderedJson{{"query", "sam"}, {"channel", "gmail"}});
  EXPECT_EQ(again["ok"]["kind"], "resolved") << json::dump(again);
  EXPECT_EQ(again["ok"]["contacts"]["id"], "sam-b");
  EXPECT_EQ(again["ok"]["contacts"]["hint"], "Used today");
  EXPECT_EQ(driver.events(k_choice_event).size(), 1u);

  ASSERT_TRUE(routes->wait_for_learned(1));
  const auto learned = routes->learned();
  EXPECT_EQ(learned[0].user, DevUser{}.sub);
  EXPECT_EQ(learned[0].op.dump(), R"({"action":"remember_alias","channel":"gmail","contact_id":"sam-b","query":"Sam"})");

  // The display name behind an address, and none for an unknown one.
  EXPECT_EQ(driver.call("contact_display_name", OrderedJson{{"address", "john@example.com"}, {"channel", "gmail"}})["ok"],
            "John Smith");
  EXPECT_TRUE(driver.call("contact_display_name", OrderedJson{{"address", "x@example.com"}, {"channel", "gmail"}})["ok"]
                  .is_null());
  EXPECT_EQ(driver.finish(), 0);
}

}  // namespace
}  // namespace tallowmere::test
