#include "platform/linux/contacts_eds.h"

#include <libebook/libebook.h>

#include <string>

#include "platform/vcard.h"

namespace tallowmere::platform::linux_contacts {

namespace {

// How long a book may take to come up when first connected.
constexpr guint32 k_connect_wait_seconds = 15;

std::string take_error(GError* error, std::string_view what) {
  std::string text(what);
  if (error != nullptr) {
    text += ": ";
    text += error->message;
    g_error_free(error);
  }
  return text;
}

struct RegistryCloser {
  void operator()(ESourceRegistry* registry) const { g_object_unref(registry); }
};
using Registry = std::unique_ptr<ESourceRegistry, RegistryCloser>;

std::expected<Registry, std::string> open_registry() {
  GError* error = nullptr;
  ESourceRegistry* registry = e_source_registry_new_sync(nullptr, &error);
  if (registry == nullptr) return std::unexpected(take_error(error, "no address-book service reachable"));
  return Registry(registry);
}

class EdsContacts final : public RememberingContactsBackend {
 protected:
  std::expected<void, std::string> open_book() override {
    auto registry = open_registry();
    if (!registry) return std::unexpected(registry.error());
    GList* books = e_source_registry_list_enabled(registry->get(), E_SOURCE_EXTENSION_ADDRESS_BOOK);
    const bool any = books != nullptr;
    g_list_free_full(books, g_object_unref);
    if (!any) return std::unexpected("the address-book service has no enabled address book");
    return {};
  }

  // Every enabled book in the registry's order, each card as vCard text
  // through the one vCard reader of ours.
  std::expected<std::vector<SystemContact>, std::string> read_open_book() override {
    auto registry = open_registry();
    if (!registry) return std::unexpected(registry.error());
    GList* books = e_source_registry_list_enabled(registry->get(), E_SOURCE_EXTENSION_ADDRESS_BOOK);
    std::vector<SystemContact> out;
    std::optional<std::string> failure;
    for (GList* item = books; item != nullptr; item = item->next) {
      auto* source = static_cast<ESource*>(item->data);
      GError* error = nullptr;
      EClient* client = e_book_client_connect_sync(source, k_connect_wait_seconds, nullptr, &error);
      if (client == nullptr) {
        failure = take_error(error, std::string("cannot open address book ") + e_source_get_display_name(source));
        continue;
      }
      GSList* contacts = nullptr;
      EBookQuery* query = e_book_query_any_field_contains("");
      gchar* sexp = e_book_query_to_string(query);
      e_book_query_unref(query);
      if (!e_book_client_get_contacts_sync(E_BOOK_CLIENT(client), sexp, &contacts, nullptr, &error)) {
        failure = take_error(error, std::string("cannot read address book ") + e_source_get_display_name(source));
      }
      g_free(sexp);
      std::string cards;
      for (GSList* c = contacts; c != nullptr; c = c->next) {
        gchar* text = e_vcard_to_string(E_VCARD(c->data), EVC_FORMAT_VCARD_30);
        cards += text;
        cards += "\r\n";
        g_free(text);
      }
      g_slist_free_full(contacts, g_object_unref);
      g_object_unref(client);
      auto read = system_contacts_from_vcards(cards);
      out.insert(out.end(), std::make_move_iterator(read.begin()), std::make_move_iterator(read.end()));
    }
    g_list_free_full(books, g_object_unref);
    // A book that failed while others were read is passed over; when none
    // could be read, the read fails.
    if (out.empty() && failure) return std::unexpected(*failure);
    return out;
  }
};

}  // namespace

std::unique_ptr<ContactsBackend> make_eds_contacts_backend() { return std::make_unique<EdsContacts>(); }

}  // namespace tallowmere::platform::linux_contacts
