#include "platform/linux/contacts_eds.h"

#include <libebook/libebook.h>

#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <tuple>

#include "platform/vcard.h"
#include "util/on_demand.h"
#include "util/runtime.h"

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

// The registry of address books, kept for the backend's life. The library
// hands out one registry per process while anyone holds it. Its books
// report their connection state, and the registry its additions and
// removals, on the main context that was thread-default when it was
// created; e_book_client_connect_sync() waits for that report, and GLib
// frees what the registry's D-Bus subscriptions hold from idle callbacks on
// it. Made on a worker thread it would get the default context, which only
// the desktop shell's loop runs: with nobody running it, a connect waits out
// its whole timeout and a registry released leaves a few dozen small blocks
// behind.
//
// So the registry gets a context of its own, run by a thread of its own: a
// read from any thread, with or without a main loop, sees its book connect
// as soon as the service says so, the registry stays current between reads,
// and it is released while its context still runs.
class SourceRegistry {
 public:
  static std::expected<std::unique_ptr<SourceRegistry>, std::string> open() {
    if (!eds().failure.empty()) return std::unexpected(eds().failure);
    GMainContext* context = g_main_context_new();
    GError* error = nullptr;
    g_main_context_push_thread_default(context);
    ESourceRegistry* registry = eds().registry_new_sync(nullptr, &error);
    g_main_context_pop_thread_default(context);
    if (registry == nullptr) {
      g_main_context_unref(context);
      return std::unexpected(take_error(error, "no address-book service reachable"));
    }
    return std::unique_ptr<SourceRegistry>(new SourceRegistry(registry, context));
  }

  SourceRegistry(const SourceRegistry&) = delete;
  SourceRegistry& operator=(const SourceRegistry&) = delete;

  ~SourceRegistry() {
    g_object_unref(registry_);
    // Quit from inside the loop: a quit before the thread has entered
    // g_main_loop_run would be lost.
    GSource* quit = g_idle_source_new();
    g_source_set_callback(
        quit,
        [](gpointer loop) {
          g_main_loop_quit(static_cast<GMainLoop*>(loop));
          return G_SOURCE_REMOVE;
        },
        loop_, nullptr);
    g_source_attach(quit, context_);
    g_source_unref(quit);
    thread_.join();
    // What was queued after the quit still runs, so that what its callbacks
    // hold is freed.
    while (g_main_context_iteration(context_, FALSE)) {
    }
    g_main_loop_unref(loop_);
    g_main_context_unref(context_);
  }

  ESourceRegistry* get() const { return registry_; }

 private:
  SourceRegistry(ESourceRegistry* registry, GMainContext* context)
      : registry_(registry), context_(context), loop_(g_main_loop_new(context, FALSE)) {
    thread_ = std::thread([context = context_, loop = loop_] {
      set_thread_name("tallowmere-address-book");
      g_main_context_push_thread_default(context);
      g_main_loop_run(loop);
      g_main_context_pop_thread_default(context);
    });
  }

  ESourceRegistry* registry_;
  GMainContext* context_;
  GMainLoop* loop_;
  std::thread thread_;
};

class EdsContacts final : public RememberingContactsBackend {
 protected:
  std::expected<void, std::string> open_book() override {
    auto registry = source_registry();
    if (!registry) return std::unexpected(registry.error());
    GList* books = eds().registry_list_enabled(*registry, E_SOURCE_EXTENSION_ADDRESS_BOOK);
    const bool any = books != nullptr;
    g_list_free_full(books, g_object_unref);
    if (!any) return std::unexpected("the address-book service has no enabled address book");
    return {};
  }

  // Every enabled book in the registry's order, each card as vCard text
  // through the one vCard reader of ours.
  std::expected<std::vector<SystemContact>, std::string> read_open_book() override {
    auto registry = source_registry();
    if (!registry) return std::unexpected(registry.error());
    GList* books = eds().registry_list_enabled(*registry, E_SOURCE_EXTENSION_ADDRESS_BOOK);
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

 private:
  // Opened by the first read that needs it (reads run on the asynchronous
  // runtime's workers, several at once). A failure is not kept: the next
  // read tries again, so a service started later is found.
  std::expected<ESourceRegistry*, std::string> source_registry() {
    std::lock_guard lock(registry_mutex_);
    if (!registry_) {
      auto opened = SourceRegistry::open();
      if (!opened) return std::unexpected(opened.error());
      registry_ = std::move(*opened);
    }
    return registry_->get();
  }

  std::mutex registry_mutex_;
  std::unique_ptr<SourceRegistry> registry_;
};

}  // namespace

std::unique_ptr<ContactsBackend> make_eds_contacts_backend() { return std::make_unique<EdsContacts>(); }

}  // namespace tallowmere::platform::linux_contacts
