#include "platform/linux/contacts_eds.h"

#include <libebook/libebook.h>

#include <string>
#include <tuple>

#include "platform/vcard.h"
#include "util/on_demand.h"

namespace tallowmere::platform::linux_contacts {

namespace {

// How long a book may take to come up when first connected.
constexpr guint32 k_connect_wait_seconds = 15;

// Evolution Data Server's client libraries are opened the first time the
// address book is read, not at exec: with what they pull in (Camel, NSS,
// Berkeley DB, libphonenumber, protobuf: about twenty libraries) they cost
// the program's start ~20 ms of symbol binding before main, and a start
// reads no address book.
constexpr const char* k_soname = "libebook-1.2.so.21";

struct Eds {
  decltype(&::e_source_registry_new_sync) registry_new_sync = nullptr;
  decltype(&::e_source_registry_list_enabled) registry_list_enabled = nullptr;
  decltype(&::e_source_get_display_name) source_get_display_name = nullptr;
  decltype(&::e_book_client_connect_sync) book_client_connect_sync = nullptr;
  decltype(&::e_book_client_get_contacts_sync) book_client_get_contacts_sync = nullptr;
  decltype(&::e_book_query_any_field_contains) book_query_any_field_contains = nullptr;
  decltype(&::e_book_query_to_string) book_query_to_string = nullptr;
  decltype(&::e_book_query_unref) book_query_unref = nullptr;
  decltype(&::e_vcard_to_string) vcard_to_string = nullptr;
  std::string failure;  // empty when every entry point was found
};

Eds open_eds() {
  Eds e;
  // For the life of the process: the type system keeps the libraries'
  // classes once registered. dlsym on the handle searches the libraries it
  // pulled in as well.
  bool ok = false;
  std::tie(ok, e.failure) = on_demand::open_for_good(k_soname, [&](void* library) {
    using on_demand::bind;
    return bind(library, "e_source_registry_new_sync", e.registry_new_sync) &&
           bind(library, "e_source_registry_list_enabled", e.registry_list_enabled) &&
           bind(library, "e_source_get_display_name", e.source_get_display_name) &&
           bind(library, "e_book_client_connect_sync", e.book_client_connect_sync) &&
           bind(library, "e_book_client_get_contacts_sync", e.book_client_get_contacts_sync) &&
           bind(library, "e_book_query_any_field_contains", e.book_query_any_field_contains) &&
           bind(library, "e_book_query_to_string", e.book_query_to_string) &&
           bind(library, "e_book_query_unref", e.book_query_unref) &&
           bind(library, "e_vcard_to_string", e.vcard_to_string);
  });
  if (!ok) e.failure = "the address-book libraries could not be opened: " + e.failure;
  return e;
}

const Eds& eds() {
  static const Eds e = open_eds();
  return e;
}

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
  if (!eds().failure.empty()) return std::unexpected(eds().failure);
  GError* error = nullptr;
  ESourceRegistry* registry = eds().registry_new_sync(nullptr, &error);
  if (registry == nullptr) return std::unexpected(take_error(error, "no address-book service reachable"));
  return Registry(registry);
}

class EdsContacts final : public RememberingContactsBackend {
 protected:
  std::expected<void, std::string> open_book() override {
    auto registry = open_registry();
    if (!registry) return std::unexpected(registry.error());
    GList* books = eds().registry_list_enabled(registry->get(), E_SOURCE_EXTENSION_ADDRESS_BOOK);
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
    GList* books = eds().registry_list_enabled(registry->get(), E_SOURCE_EXTENSION_ADDRESS_BOOK);
    std::vector<SystemContact> out;
    std::optional<std::string> failure;
    for (GList* item = books; item != nullptr; item = item->next) {
      auto* source = static_cast<ESource*>(item->data);
      GError* error = nullptr;
      EClient* client = eds().book_client_connect_sync(source, k_connect_wait_seconds, nullptr, &error);
      if (client == nullptr) {
        failure = take_error(error, std::string("cannot open address book ") + eds().source_get_display_name(source));
        continue;
      }
      GSList* contacts = nullptr;
      EBookQuery* query = eds().book_query_any_field_contains("");
      gchar* sexp = eds().book_query_to_string(query);
      eds().book_query_unref(query);
      if (!eds().book_client_get_contacts_sync(reinterpret_cast<EBookClient*>(client), sexp, &contacts, nullptr, &error)) {
        failure = take_error(error, std::string("cannot read address book ") + eds().source_get_display_name(source));
      }
      g_free(sexp);
      std::string cards;
      for (GSList* c = contacts; c != nullptr; c = c->next) {
        gchar* text = eds().vcard_to_string(static_cast<EVCard*>(c->data), EVC_FORMAT_VCARD_30);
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
