// The desktop's address book read through Evolution Data Server: cards
// written into the built-in local book of a private service come back as
// system contacts through the program's own vCard reader.
#include <gtest/gtest.h>

#include <libebook/libebook.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "platform/linux/contacts_eds.h"

namespace tallowmere::test {
namespace {

const std::filesystem::path k_fixture =
    std::filesystem::path(TALLOWMERE_SOURCE_DIR) / "tests" / "contacts" / "fixtures" / "address_book.vcf";

// The cards of the fixture, one vCard text each.
std::vector<std::string> fixture_cards() {
  std::ifstream in(k_fixture, std::ios::binary);
  const std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  std::vector<std::string> cards;
  for (std::size_t at = text.find("BEGIN:VCARD"); at != std::string::npos; at = text.find("BEGIN:VCARD", at + 1)) {
    const auto end = text.find("END:VCARD", at);
    cards.push_back(text.substr(at, end + 9 - at) + "\r\n");
  }
  return cards;
}

// Writes the cards into the built-in local address book. The registry is the
// process's one: while an address book of the program is open, it is that
// book's, whose own thread hears the book connect.
void seed_builtin_book(const std::vector<std::string>& cards) {
  GError* error = nullptr;
  ESourceRegistry* registry = e_source_registry_new_sync(nullptr, &error);
  ASSERT_NE(registry, nullptr) << (error ? error->message : "");
  ESource* source = e_source_registry_ref_builtin_address_book(registry);
  ASSERT_NE(source, nullptr);
  EClient* client = e_book_client_connect_sync(source, 30, nullptr, &error);
  ASSERT_NE(client, nullptr) << (error ? error->message : "");
  GSList* contacts = nullptr;
  for (const auto& card : cards) contacts = g_slist_append(contacts, e_contact_new_from_vcard(card.c_str()));
  GSList* uids = nullptr;
  const gboolean added = e_book_client_add_contacts_sync(E_BOOK_CLIENT(client), contacts, E_BOOK_OPERATION_FLAG_NONE,
                                                         &uids, nullptr, &error);
  EXPECT_TRUE(added) << (error ? error->message : "");
  g_slist_free_full(uids, g_free);
  g_slist_free_full(contacts, g_object_unref);
  g_object_unref(client);
  g_object_unref(source);
  g_object_unref(registry);
}

std::vector<std::string> sorted_names(const std::vector<platform::SystemContact>& contacts) {
  std::vector<std::string> names;
  for (const auto& c : contacts) names.push_back(c.display_name);
  std::sort(names.begin(), names.end());
  return names;
}

// First in this file: GLib keeps the session bus connection once one is
// made, so the unreachable bus must be asked for before any other test of
// the process has connected (ctest runs each test in a process of its own).
TEST(EdsAddressBook, FindsTheServiceOnceItCanBeReached) {
  const char* bus = std::getenv("DBUS_SESSION_BUS_ADDRESS");
  ASSERT_NE(bus, nullptr);
  const std::string reachable = bus;
  const auto nowhere = std::filesystem::temp_directory_path() / "tallowmere-no-such-bus" / "socket";
  ASSERT_EQ(::setenv("DBUS_SESSION_BUS_ADDRESS", ("unix:path=" + nowhere.string()).c_str(), 1), 0);
  auto book = platform::linux_contacts::make_eds_contacts_backend();
  const auto unreachable = book->request_access();
  ASSERT_EQ(::setenv("DBUS_SESSION_BUS_ADDRESS", reachable.c_str(), 1), 0);
  ASSERT_EQ(unreachable.value(), platform::ContactsAuthorization::Denied);

  // The failure is not kept: the next opening reaches the service.
  ASSERT_EQ(book->request_access().value(), platform::ContactsAuthorization::Granted);
  auto read = book->read_all_contacts();
  EXPECT_TRUE(read.has_value()) << read.error().to_string();
}

// Reads one after another go through one registry, kept between them, and
// each gives every card.
TEST(EdsAddressBook, KeepsOneRegistryAcrossReads) {
  auto book = platform::linux_contacts::make_eds_contacts_backend();
  ASSERT_EQ(book->request_access().value(), platform::ContactsAuthorization::Granted);
  seed_builtin_book(fixture_cards());
  auto first = book->read_all_contacts();
  ASSERT_TRUE(first.has_value()) << first.error().to_string();

  // The library hands out one registry per process, held by whoever keeps
  // one: watched without a reference of ours, it outlives the next read
  // only if the book keeps it.
  GError* error = nullptr;
  ESourceRegistry* registry = e_source_registry_new_sync(nullptr, &error);
  ASSERT_NE(registry, nullptr) << (error ? error->message : "");
  GWeakRef watched;
  g_weak_ref_init(&watched, registry);
  g_object_unref(registry);

  auto second = book->read_all_contacts();
  ASSERT_TRUE(second.has_value()) << second.error().to_string();
  EXPECT_EQ(sorted_names(*second), sorted_names(*first));
  EXPECT_GE(second->size(), 5u);
  auto* kept = static_cast<ESourceRegistry*>(g_weak_ref_get(&watched));
  EXPECT_NE(kept, nullptr);
  if (kept != nullptr) g_object_unref(kept);
  g_weak_ref_clear(&watched);
}

TEST(EdsAddressBook, ReadsTheCardsOfTheLocalBook) {
  auto book = platform::linux_contacts::make_eds_contacts_backend();
  EXPECT_EQ(book->authorization_status(), platform::ContactsAuthorization::NotDetermined);
  ASSERT_EQ(book->request_access().value(), platform::ContactsAuthorization::Granted);

  seed_builtin_book(fixture_cards());
  auto read = book->read_contacts_if_authorized();
  ASSERT_TRUE(read.has_value()) << read.error().to_string();
  const auto names = sorted_names(*read);
  // The service names a card without a name after its e-mail or company
  // itself; what matters is that every card with something to name it by
  // arrives, once.
  EXPECT_GE(names.size(), 5u);
  auto priya = std::find_if(read->begin(), read->end(), [](const auto& c) { return c.display_name == "Priya Raman"; });
  ASSERT_NE(priya, read->end()) << ::testing::PrintToString(names);
  EXPECT_EQ(priya->given_name, "Priya");
  EXPECT_EQ(priya->family_name, "Raman");
  EXPECT_EQ(priya->primary_phone, "+1 555 010 0101");
  EXPECT_EQ(priya->emails, std::vector<std::string>{"priya@example.com"});
  EXPECT_EQ(priya->company, "Acme Rockets");
  EXPECT_EQ(priya->job_title, "CTO");
  EXPECT_EQ(book->authorization_status(), platform::ContactsAuthorization::Granted);
}

}  // namespace
}  // namespace tallowmere::test
