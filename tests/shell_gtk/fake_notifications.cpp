#include "shell_gtk/fake_notifications.h"

#include <future>
#include <stdexcept>
#include <thread>

#include <gio/gio.h>

namespace tallowmere::test {

namespace {

constexpr const char* k_interface = R"XML(
<node>
  <interface name="org.freedesktop.Notifications">
    <method name="Notify">
      <arg type="s" direction="in"/><arg type="u" direction="in"/><arg type="s" direction="in"/>
      <arg type="s" direction="in"/><arg type="s" direction="in"/><arg type="as" direction="in"/>
      <arg type="a{sv}" direction="in"/><arg type="i" direction="in"/><arg type="u" direction="out"/>
    </method>
    <method name="CloseNotification"><arg type="u" direction="in"/></method>
    <method name="GetCapabilities"><arg type="as" direction="out"/></method>
    <method name="GetServerInformation">
      <arg type="s" direction="out"/><arg type="s" direction="out"/><arg type="s" direction="out"/><arg type="s" direction="out"/>
    </method>
  </interface>
</node>)XML";

}  // namespace

struct FakeNotifications::Impl {
  mutable std::mutex mutex;
  std::vector<Shown> shown;
  GMainContext* context = nullptr;
  GMainLoop* loop = nullptr;
  std::thread thread;
  guint next_id = 1;
};

namespace {

void on_call(GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar* method, GVariant* params,
             GDBusMethodInvocation* invocation, gpointer data) {
  auto* impl = static_cast<FakeNotifications::Impl*>(data);
  std::string_view m(method);
  if (m == "Notify") {
    const gchar *app = nullptr, *icon = nullptr, *summary = nullptr, *body = nullptr;
    guint32 replaces = 0;
    g_variant_get_child(params, 0, "&s", &app);
    g_variant_get_child(params, 1, "u", &replaces);
    g_variant_get_child(params, 2, "&s", &icon);
    g_variant_get_child(params, 3, "&s", &summary);
    g_variant_get_child(params, 4, "&s", &body);
    guint id = 0;
    {
      std::lock_guard lock(impl->mutex);
      impl->shown.push_back({app, summary, body});
      id = impl->next_id++;
    }
    g_dbus_method_invocation_return_value(invocation, g_variant_new("(u)", id));
  } else if (m == "GetCapabilities") {
    const gchar* caps[] = {"body", nullptr};
    g_dbus_method_invocation_return_value(invocation, g_variant_new("(^as)", caps));
  } else if (m == "GetServerInformation") {
    g_dbus_method_invocation_return_value(invocation, g_variant_new("(ssss)", "fake", "tallowmere", "1", "1.2"));
  } else {
    g_dbus_method_invocation_return_value(invocation, nullptr);
  }
}

const GDBusInterfaceVTable k_vtable = {on_call, nullptr, nullptr, {nullptr}};

}  // namespace

FakeNotifications::FakeNotifications() : impl_(std::make_unique<Impl>()) {
  std::promise<std::string> started;
  auto future = started.get_future();
  impl_->context = g_main_context_new();
  impl_->loop = g_main_loop_new(impl_->context, FALSE);
  impl_->thread = std::thread([this, &started] {
    g_main_context_push_thread_default(impl_->context);
    GError* error = nullptr;
    gchar* address = g_dbus_address_get_for_bus_sync(G_BUS_TYPE_SESSION, nullptr, &error);
    GDBusConnection* bus =
        address ? g_dbus_connection_new_for_address_sync(
                      address, static_cast<GDBusConnectionFlags>(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                                                                 G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
                      nullptr, nullptr, &error)
                : nullptr;
    g_free(address);
    GDBusNodeInfo* node = bus ? g_dbus_node_info_new_for_xml(k_interface, &error) : nullptr;
    guint registration = node ? g_dbus_connection_register_object(bus, "/org/freedesktop/Notifications",
                                                                  node->interfaces[0], &k_vtable, impl_.get(),
                                                                  nullptr, &error)
                              : 0;
    GVariant* owned = registration ? g_dbus_connection_call_sync(
                                         bus, "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus",
                                         "RequestName", g_variant_new("(su)", "org.freedesktop.Notifications", 4u),
                                         G_VARIANT_TYPE("(u)"), G_DBUS_CALL_FLAGS_NONE, 5000, nullptr, &error)
                                   : nullptr;
    guint32 result = 0;
    if (owned) {
      g_variant_get(owned, "(u)", &result);
      g_variant_unref(owned);
    }
    if (result != 1) {
      started.set_value(error ? error->message : "the notification name is taken");
      if (error) g_error_free(error);
    } else {
      started.set_value("");
      g_main_loop_run(impl_->loop);
    }
    if (registration) g_dbus_connection_unregister_object(bus, registration);
    if (node) g_dbus_node_info_unref(node);
    if (bus) {
      g_dbus_connection_close_sync(bus, nullptr, nullptr);
      g_object_unref(bus);
    }
    g_main_context_pop_thread_default(impl_->context);
  });
  auto failure = future.get();
  if (!failure.empty()) {
    impl_->thread.join();
    throw std::runtime_error("fake notification server: " + failure);
  }
}

FakeNotifications::~FakeNotifications() {
  g_main_context_invoke(impl_->context, [](gpointer loop) -> gboolean {
    g_main_loop_quit(static_cast<GMainLoop*>(loop));
    return G_SOURCE_REMOVE;
  }, impl_->loop);
  if (impl_->thread.joinable()) impl_->thread.join();
  g_main_loop_unref(impl_->loop);
  g_main_context_unref(impl_->context);
}

std::vector<FakeNotifications::Shown> FakeNotifications::shown() const {
  std::lock_guard lock(impl_->mutex);
  return impl_->shown;
}

}  // namespace tallowmere::test
