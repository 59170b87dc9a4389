/*
 * Takes a bus name and serves it from a thread that owns the whole connection. The constructor
 * starts the thread and blocks until it reports through a promise: an empty string for success,
 * else the reason, which is thrown. The thread then runs a main loop until the destructor has it
 * quit and joins it.
 */
#include "shell_gtk/session_bus_name.h"

#include <future>
#include <stdexcept>
#include <thread>

namespace tallowmere::test {

struct SessionBusName::Impl {
  std::string name;
  std::optional<Object> object;
  GMainContext* context = nullptr;
  GMainLoop* loop = nullptr;
  std::thread thread;
};

namespace {

void on_call(GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar* method, GVariant* params,
             GDBusMethodInvocation* invocation, gpointer data) {
  // Registered only when an object was given, so the optional holds a value here.
  static_cast<SessionBusName::Impl*>(data)->object->on_call(method, params, invocation);
}

const GDBusInterfaceVTable k_vtable = {on_call, nullptr, nullptr, {nullptr}};

}  // namespace

SessionBusName::SessionBusName(std::string name, std::optional<Object> object) : impl_(std::make_unique<Impl>()) {
  impl_->name = std::move(name);
  impl_->object = std::move(object);
  std::promise<std::string> started;
  auto future = started.get_future();
  impl_->context = g_main_context_new();
  impl_->loop = g_main_loop_new(impl_->context, FALSE);
  impl_->thread = std::thread([impl = impl_.get(), &started] {
    // GDBus delivers an object's calls to the context that is the thread's default at
    // registration, so this comes first.
    g_main_context_push_thread_default(impl->context);
    GError* error = nullptr;
    gchar* address = g_dbus_address_get_for_bus_sync(G_BUS_TYPE_SESSION, nullptr, &error);
    // A connection of its own, not the process's shared one: several names can live side by side,
    // and closing one leaves the others alone.
    GDBusConnection* bus =
        address ? g_dbus_connection_new_for_address_sync(
                      address, static_cast<GDBusConnectionFlags>(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                                                                 G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
                      nullptr, nullptr, &error)
                : nullptr;
    g_free(address);
    GDBusNodeInfo* node = nullptr;
    guint registration = 0;
    bool served = bus != nullptr;
    // The object is registered before the name is asked for, so that the first caller to find the
    // name finds the object too. A failed step skips those after it, which keeps `error` to one
    // report.
    if (served && impl->object) {
      node = g_dbus_node_info_new_for_xml(impl->object->interface_xml.c_str(), &error);
      registration = node ? g_dbus_connection_register_object(bus, impl->object->path.c_str(), node->interfaces[0],
                                                              &k_vtable, impl, nullptr, &error)
                          : 0;
      served = registration != 0;
    }
    // Flag 4: fail rather than queue when someone else owns the name.
    GVariant* owned = served ? g_dbus_connection_call_sync(bus, "org.freedesktop.DBus", "/org/freedesktop/DBus",
                                                           "org.freedesktop.DBus", "RequestName",
                                                           g_variant_new("(su)", impl->name.c_str(), 4u),
                                                           G_VARIANT_TYPE("(u)"), G_DBUS_CALL_FLAGS_NONE, 5000,
                                                           nullptr, &error)
                             : nullptr;
    guint32 result = 0;
    if (owned) {
      g_variant_get(owned, "(u)", &result);
      g_variant_unref(owned);
    }
    // 1 means the name is ours. A taken name answers 3 with no error set, and a failed call leaves
    // 0.
    if (result != 1) {
      started.set_value(error ? error->message : impl->name + " is taken");
      if (error) g_error_free(error);
    } else {
      started.set_value("");
      g_main_loop_run(impl->loop);
    }
    if (registration) g_dbus_connection_unregister_object(bus, registration);
    if (node) g_dbus_node_info_unref(node);
    if (bus) {
      g_dbus_connection_close_sync(bus, nullptr, nullptr);
      g_object_unref(bus);
    }
    g_main_context_pop_thread_default(impl->context);
  });
  auto failure = future.get();
  // A constructor that throws gets no destructor run, so the thread, loop and context are cleared
  // up here.
  if (!failure.empty()) {
    impl_->thread.join();
    g_main_loop_unref(impl_->loop);
    g_main_context_unref(impl_->context);
    throw std::runtime_error("session bus name " + impl_->name + ": " + failure);
  }
}

SessionBusName::~SessionBusName() {
  // Queued on the thread's context rather than called directly: a quit that came before the loop
  // began to run would be lost, while a queued one waits for it.
  g_main_context_invoke(
      impl_->context,
      [](gpointer loop) -> gboolean {
        g_main_loop_quit(static_cast<GMainLoop*>(loop));
        return G_SOURCE_REMOVE;
      },
      impl_->loop);
  if (impl_->thread.joinable()) impl_->thread.join();
  g_main_loop_unref(impl_->loop);
  g_main_context_unref(impl_->context);
}

}  // namespace tallowmere::test
