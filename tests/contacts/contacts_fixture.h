// A contacts database in a temporary folder on a virtual clock, with a
// resolver over it, and a short way to write contact rows.
#pragma once

#include <gtest/gtest.h>

#include <memory>
#include <optional>
#include <string>

#include "contacts/records.h"
#include "contacts/resolver.h"
#include "contacts/store.h"
#include "support/temp_dir.h"
#include "util/clock.h"

namespace tallowmere::test {

// A contact row with the given names; every other field empty.
inline contacts::ContactRecord person(std::string id, std::string display, std::optional<std::string> given = {},
                                      std::optional<std::string> family = {}) {
  contacts::ContactRecord r;
  r.id = std::move(id);
  r.display_name = std::move(display);
  r.given_name = std::move(given);
  r.family_name = std::move(family);
  r.source = "apple";
  r.created_at = r.updated_at = 1'700'000'000;
  return r;
}

class ContactsFixture : public ::testing::Test {
 protected:
  void SetUp() override {
    auto opened = contacts::open_contacts_database(dir / "contacts.sqlite", clock);
    ASSERT_TRUE(opened.has_value()) << opened.error().message;
    store = *opened;
    resolver = std::make_shared<contacts::ContactResolver>();
    resolver->store = store;
    resolver->recent = std::make_shared<contacts::RecentContactsCache>(
        std::make_shared<contacts::EmptyRecentContacts>(), clock);
  }

  void add(const contacts::ContactRecord& record) { contacts::upsert_contact(*store, record); }

  contacts::ResolveOutcome resolve(std::string_view query, std::string_view channel = "any",
                                   std::optional<std::string> hint = std::nullopt,
                                   std::optional<std::string> category = std::nullopt) {
    return contacts::resolve_contact_core(resolver, query, channel, hint, category, nullptr);
  }

  TempDir dir;
  std::shared_ptr<VirtualClock> clock = std::make_shared<VirtualClock>();
  std::shared_ptr<contacts::ContactStore> store;
  std::shared_ptr<contacts::ContactResolver> resolver;
};

}  // namespace tallowmere::test
