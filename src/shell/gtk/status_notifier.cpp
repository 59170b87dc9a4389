/*
 * Puts an icon in the desktop's tray by exporting a D-Bus object that a tray host reads and calls.
 * Creation decodes the image, exports the object, claims a bus name and then watches for the tray
 * watcher, which is told that name each time it appears. Property reads are answered from state
 * filled in during creation, and clicks go to the stored callback. The D-Bus callbacks hold a raw
 * pointer to that state, so teardown detaches them before the state is freed.
 */
#include "shell/gtk/status_notifier.h"

#include <gdk-pixbuf/gdk-pixbuf.h>
#include <gio/gio.h>
#include <unistd.h>

#include "util/log.h"

namespace tallowmere::shell::gtk {

namespace {

// Only the bus name is sent to the watcher, so the object has to sit at this conventional path for
// a host to find it.
constexpr const char* k_object_path = "/StatusNotifierItem";
constexpr const char* k_watcher = "org.kde.StatusNotifierWatcher";

// The types here are a contract with on_get_property: each property must be answered with a
// GVariant of exactly the declared type. GDBus also checks incoming method arguments against these
// signatures before the handler runs.
constexpr const char* k_introspection = R"XML(
<node>
  <interface name="org.kde.StatusNotifierItem">
    <property name="Category" type="s" access="read"/>
    <property name="Id" type="s" access="read"/>
    <property name="Title" type="s" access="read"/>
    <property name="Status" type="s" access="read"/>
    <property name="WindowId" type="i" access="read"/>
    <property name="IconName" type="s" access="read"/>
    <property name="IconPixmap" type="a(iiay)" access="read"/>
    <property name="OverlayIconName" type="s" access="read"/>
    <property name="AttentionIconName" type="s" access="read"/>
    <property name="ToolTip" type="(sa(iiay)ss)" access="read"/>
    <property name="ItemIsMenu" type="b" access="read"/>
    <property name="Menu" type="o" access="read"/>
    <method name="ContextMenu"><arg name="x" type="i" direction="in"/><arg name="y" type="i" direction="in"/></method>
    <method name="Activate"><arg name="x" type="i" direction="in"/><arg name="y" type="i" direction="in"/></method>
    <method name="SecondaryActivate"><arg name="x" type="i" direction="in"/><arg name="y" type="i" direction="in"/></method>
    <method name="Scroll"><arg name="delta" type="i" direction="in"/><arg name="orientation" type="s" direction="in"/></method>
    <signal name="NewTitle"/>
    <signal name="NewIcon"/>
    <signal name="NewToolTip"/>
    <signal name="NewStatus"><arg name="status" type="s"/></signal>
  </interface>
</node>)XML";

}  // namespace

// Lives on the heap, so its address stays the same when the owning unique_ptr moves. The exported
// object and the name watch both keep that address as their user data.
struct StatusNotifierItem::Impl {
  std::string id;
  std::string tooltip;
  std::string bus_name;
  Activate on_activate;
  int icon_width = 0;
  int icon_height = 0;
  // Used as a byte buffer: it may contain zero bytes, so its length comes from size(), never from
  // a terminator.
  std::string icon_argb;  // ARGB32, network byte order
  GDBusConnection* bus = nullptr;
  GDBusNodeInfo* node = nullptr;
  // Zero means "not registered" here and "not watching" below; the destructor relies on that to
  // undo a partly finished creation.
  guint registration = 0;
  guint watch = 0;

  // Returns a new floating value holding a list with one image. The byte array copies the pixels,
  // so the reply does not depend on this object afterwards. A 2 by 1 icon gives (2, 1, 8 bytes).
  GVariant* pixmap() const {
    GVariantBuilder builder;
    g_variant_builder_init(&builder, G_VARIANT_TYPE("a(iiay)"));
    GVariant* bytes = g_variant_new_fixed_array(G_VARIANT_TYPE_BYTE, icon_argb.data(), icon_argb.size(), 1);
    // The "@ay" takes the array already built above instead of collecting it from separate
    // arguments.
    g_variant_builder_add(&builder, "(ii@ay)", icon_width, icon_height, bytes);
    return g_variant_builder_end(&builder);
  }

  // Runs each time the watcher's name gains an owner, because a restarted watcher knows nothing of
  // earlier registrations. The call is asynchronous, and its callback gets no user data, so a late
  // reply cannot touch an item that is already gone.
  void register_with_watcher() {
    g_dbus_connection_call(bus, k_watcher, "/StatusNotifierWatcher", k_watcher, "RegisterStatusNotifierItem",
                           g_variant_new("(s)", bus_name.c_str()), nullptr, G_DBUS_CALL_FLAGS_NONE, -1, nullptr,
                           [](GObject* source, GAsyncResult* result, gpointer) {
                             GError* error = nullptr;
                             // Finishing the call yields either a reply or an error, and whichever
                             // arrives has to be freed here.
                             GVariant* reply = g_dbus_connection_call_finish(G_DBUS_CONNECTION(source), result, &error);
                             if (reply) {
                               g_variant_unref(reply);
                               log::debug("tallowmere_lib::app", "tray icon registered with the watcher");
                             } else {
                               log::warn("tallowmere_lib::app", "tray icon registration refused",
                                         {{"error", error ? error->message : "unknown"}});
                               if (error) g_error_free(error);
                             }
                           },
                           nullptr);
  }
};

namespace {

// Every path must answer the invocation exactly once, or the caller waits until its call times
// out.
void on_method_call(GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar* method,
                    GVariant* parameters, GDBusMethodInvocation* invocation, gpointer data) {
  auto* impl = static_cast<StatusNotifierItem::Impl*>(data);
  std::string_view m(method);
  if (m == "Activate" || m == "ContextMenu") {
    // Both the left and the right click open the popup where they happened.
    gint32 x = 0, y = 0;
    g_variant_get(parameters, "(ii)", &x, &y);
    // The answer goes out before the callback, so the tray host is not kept waiting while the
    // popup opens. It also gives up the invocation, which must not be used after this.
    g_dbus_method_invocation_return_value(invocation, nullptr);
    if (impl->on_activate) impl->on_activate(Position{x, y});
    return;
  }
  // The middle click and the wheel do nothing.
  g_dbus_method_invocation_return_value(invocation, nullptr);
}

// Returns floating values that GDBus takes over. Title and ToolTip both come from the same tooltip
// text.
GVariant* on_get_property(GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar* property,
                          GError** error, gpointer data) {
  auto* impl = static_cast<StatusNotifierItem::Impl*>(data);
  std::string_view p(property);
  if (p == "Category") return g_variant_new_string("ApplicationStatus");
  if (p == "Id") return g_variant_new_string(impl->id.c_str());
  if (p == "Title") return g_variant_new_string(impl->tooltip.c_str());
  if (p == "Status") return g_variant_new_string("Active");
  if (p == "WindowId") return g_variant_new_int32(0);
  if (p == "IconName" || p == "OverlayIconName" || p == "AttentionIconName") return g_variant_new_string("");
  if (p == "IconPixmap") return impl->pixmap();
  if (p == "ToolTip") {
    // The tooltip's own image list has no entries. g_variant_new consumes the builder, so it needs
    // no separate clearing.
    GVariantBuilder empty;
    g_variant_builder_init(&empty, G_VARIANT_TYPE("a(iiay)"));
    return g_variant_new("(sa(iiay)ss)", "", &empty, impl->tooltip.c_str(), "");
  }
  if (p == "ItemIsMenu") return g_variant_new_boolean(FALSE);
  // The property has type "o", which accepts only a valid object path, so the absence of a menu is
  // expressed by a placeholder path.
  if (p == "Menu") return g_variant_new_object_path("/NO_DBUSMENU");
  // Returning null requires the error to be set, as GDBus sends it as the reply.
  g_set_error(error, G_DBUS_ERROR, G_DBUS_ERROR_UNKNOWN_PROPERTY, "no property %s", property);
  return nullptr;
}

// The third slot, the property setter, stays null because the interface declares every property
// read-only.
const GDBusInterfaceVTable k_vtable = {on_method_call, on_get_property, nullptr, {nullptr}};

}  // namespace

StatusNotifierItem::StatusNotifierItem() : impl_(std::make_unique<Impl>()) {}

// Also runs when creation fails halfway, so each step checks that its resource exists. The watch
// goes first and the object next, which stops callbacks before the state they point to is
// destroyed.
StatusNotifierItem::~StatusNotifierItem() {
  if (impl_->watch) g_bus_unwatch_name(impl_->watch);
  if (impl_->bus) {
    if (impl_->registration) g_dbus_connection_unregister_object(impl_->bus, impl_->registration);
    GError* error = nullptr;
    // Blocks for at most 1000 ms. The connection is shared by the process and may outlive this
    // item, so the name is given back explicitly; a failure is dropped because nothing can be done
    // about it here.
    GVariant* r = g_dbus_connection_call_sync(impl_->bus, "org.freedesktop.DBus", "/org/freedesktop/DBus",
                                              "org.freedesktop.DBus", "ReleaseName",
                                              g_variant_new("(s)", impl_->bus_name.c_str()), nullptr,
                                              G_DBUS_CALL_FLAGS_NONE, 1000, nullptr, &error);
    if (r) g_variant_unref(r);
    if (error) g_error_free(error);
    g_object_unref(impl_->bus);
  }
  if (impl_->node) g_dbus_node_info_unref(impl_->node);
}

const std::string& StatusNotifierItem::bus_name() const { return impl_->bus_name; }

std::expected<std::unique_ptr<StatusNotifierItem>, std::string> StatusNotifierItem::create(std::string id,
                                                                                          std::string tooltip,
                                                                                          const std::string& png,
                                                                                          Activate on_activate) {
  // The constructor is private, so make_unique cannot reach it. From here on, an early return
  // destroys the item and releases whatever was acquired so far.
  std::unique_ptr<StatusNotifierItem> item(new StatusNotifierItem());
  auto& impl = *item->impl_;
  impl.id = std::move(id);
  impl.tooltip = std::move(tooltip);
  impl.on_activate = std::move(on_activate);

  // The icon travels as ARGB32 pixels in network byte order.
  GError* error = nullptr;
  // The stream borrows the PNG bytes without copying them, which works because decoding ends
  // before this function returns.
  GInputStream* stream = g_memory_input_stream_new_from_data(png.data(), static_cast<gssize>(png.size()), nullptr);
  GdkPixbuf* pixbuf = gdk_pixbuf_new_from_stream(stream, nullptr, &error);
  g_object_unref(stream);
  if (!pixbuf) {
    std::string message = error ? error->message : "unknown";
    if (error) g_error_free(error);
    return std::unexpected("tray icon image does not decode: " + message);
  }
  // Both branches yield a reference of their own, so the original can be released either way.
  // Afterwards each pixel has four bytes, as the loop below assumes.
  GdkPixbuf* rgba = gdk_pixbuf_get_has_alpha(pixbuf) ? GDK_PIXBUF(g_object_ref(pixbuf))
                                                     : gdk_pixbuf_add_alpha(pixbuf, FALSE, 0, 0, 0);
  g_object_unref(pixbuf);
  impl.icon_width = gdk_pixbuf_get_width(rgba);
  impl.icon_height = gdk_pixbuf_get_height(rgba);
  // Rows may be padded, so a row starts at y * stride, not at y * width * 4.
  const int stride = gdk_pixbuf_get_rowstride(rgba);
  const guchar* pixels = gdk_pixbuf_read_pixels(rgba);
  impl.icon_argb.reserve(static_cast<std::size_t>(impl.icon_width * impl.icon_height * 4));
  for (int y = 0; y < impl.icon_height; ++y) {
    for (int x = 0; x < impl.icon_width; ++x) {
      const guchar* px = pixels + y * stride + x * 4;
      // GdkPixbuf stores R, G, B, A and the tray wants A, R, G, B. A pixel 10 20 30 FF is
      // therefore appended as FF 10 20 30.
      impl.icon_argb += static_cast<char>(px[3]);
      impl.icon_argb += static_cast<char>(px[0]);
      impl.icon_argb += static_cast<char>(px[1]);
      impl.icon_argb += static_cast<char>(px[2]);
    }
  }
  g_object_unref(rgba);

  // The same error variable serves every step. GLib needs it null on entry, which holds because
  // each failing step returns.
  impl.bus = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, &error);
  if (!impl.bus) {
    std::string message = error ? error->message : "unknown";
    if (error) g_error_free(error);
    return std::unexpected("no session bus for the tray icon: " + message);
  }
  impl.node = g_dbus_node_info_new_for_xml(k_introspection, &error);
  if (!impl.node) {
    std::string message = error ? error->message : "unknown";
    if (error) g_error_free(error);
    return std::unexpected("tray icon interface: " + message);
  }
  // The object is exported before the name is requested, so whoever sees the name finds the object
  // in place. A second item in the same process fails here while the first exists, since the
  // shared connection already has this interface at this path.
  impl.registration = g_dbus_connection_register_object(impl.bus, k_object_path, impl.node->interfaces[0], &k_vtable,
                                                        &impl, nullptr, &error);
  if (impl.registration == 0) {
    std::string message = error ? error->message : "unknown";
    if (error) g_error_free(error);
    return std::unexpected("export the tray icon: " + message);
  }
  // Set only once the export has succeeded; the process id keeps names of different processes
  // apart.
  impl.bus_name = "org.kde.StatusNotifierItem-" + std::to_string(::getpid()) + "-1";
  // Blocks for up to 5000 ms. Without queueing, a name held by someone else is reported at once
  // instead of leaving this process in line for it.
  GVariant* owned = g_dbus_connection_call_sync(impl.bus, "org.freedesktop.DBus", "/org/freedesktop/DBus",
                                                "org.freedesktop.DBus", "RequestName",
                                                g_variant_new("(su)", impl.bus_name.c_str(), 4u /* DO_NOT_QUEUE */),
                                                G_VARIANT_TYPE("(u)"), G_DBUS_CALL_FLAGS_NONE, 5000, nullptr, &error);
  if (!owned) {
    std::string message = error ? error->message : "unknown";
    if (error) g_error_free(error);
    return std::unexpected("tray icon bus name: " + message);
  }
  guint32 result = 0;
  g_variant_get(owned, "(u)", &result);
  g_variant_unref(owned);
  // The call itself can succeed while the name is refused, so the result code needs its own check.
  if (result != 1 /* PRIMARY_OWNER */ && result != 4 /* ALREADY_OWNER */) {
    return std::unexpected("tray icon bus name is taken: " + impl.bus_name);
  }
  // Register now if a watcher runs, and again whenever one (re)appears.
  impl.watch = g_bus_watch_name_on_connection(
      impl.bus, k_watcher, G_BUS_NAME_WATCHER_FLAGS_NONE,
      [](GDBusConnection*, const gchar*, const gchar*, gpointer data) {
        static_cast<Impl*>(data)->register_with_watcher();
      },
      [](GDBusConnection*, const gchar*, gpointer) {
        log::debug("tallowmere_lib::app", "no tray watcher on the bus; the icon waits for one");
      },
      &impl, nullptr);
  return item;
}

}  // namespace tallowmere::shell::gtk
