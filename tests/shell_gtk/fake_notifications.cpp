/*
 * Answers desktop notification calls on the session bus and keeps what each Notify call said, so
 * that a test can read it back. The bus name runs the handler on its own thread while the test
 * reads from another, so both go through one mutex. A call is recorded before it is answered: once
 * the sender has its id, the record holds the notification.
 */
#include "shell_gtk/fake_notifications.h"

#include "shell_gtk/session_bus_name.h"

namespace tallowmere::test {

namespace {

// GDBus checks incoming arguments against these signatures, so the handler can unpack by index and
// type without checking them again.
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

// The mutex guards the record and the id counter, which change together.
struct FakeNotifications::Impl {
  mutable std::mutex mutex;
  std::vector<Shown> shown;
  guint next_id = 1;
  std::unique_ptr<SessionBusName> name;

  void on_call(const std::string& method, GVariant* params, GDBusMethodInvocation* invocation) {
    if (method == "Notify") {
      const gchar *app = nullptr, *icon = nullptr, *summary = nullptr, *body = nullptr;
      guint32 replaces = 0;
      // The "&s" strings are borrowed from `params`; they are copied into the record while the
      // call is still open.
      g_variant_get_child(params, 0, "&s", &app);
      g_variant_get_child(params, 1, "u", &replaces);
      g_variant_get_child(params, 2, "&s", &icon);
      g_variant_get_child(params, 3, "&s", &summary);
      g_variant_get_child(params, 4, "&s", &body);
      guint id = 0;
      {
        std::lock_guard lock(mutex);
        shown.push_back({app, summary, body});
        id = next_id++;
      }
      // Ids count from 1, since 0 is no valid notification id in the protocol.
      g_dbus_method_invocation_return_value(invocation, g_variant_new("(u)", id));
    } else if (method == "GetCapabilities") {
      const gchar* caps[] = {"body", nullptr};
      g_dbus_method_invocation_return_value(invocation, g_variant_new("(^as)", caps));
    } else if (method == "GetServerInformation") {
      g_dbus_method_invocation_return_value(invocation, g_variant_new("(ssss)", "fake", "tallowmere", "1", "1.2"));
    } else {
      // CloseNotification has no out arguments, so a null value is its whole reply; left
      // unanswered, the caller would wait for its timeout.
      g_dbus_method_invocation_return_value(invocation, nullptr);
    }
  }
};

FakeNotifications::FakeNotifications() : impl_(std::make_unique<Impl>()) {
  // The handler keeps a bare pointer to the record, so the record must outlive the name.
  impl_->name = std::make_unique<SessionBusName>(
      "org.freedesktop.Notifications",
      SessionBusName::Object{"/org/freedesktop/Notifications", k_interface,
                             [impl = impl_.get()](const std::string& method, GVariant* params,
                                                  GDBusMethodInvocation* invocation) {
                               impl->on_call(method, params, invocation);
                             }});
}

// The name goes first, so that no call arrives while the record goes.
FakeNotifications::~FakeNotifications() { impl_->name.reset(); }

// Hands out a copy, so the caller can walk it while further calls arrive.
std::vector<FakeNotifications::Shown> FakeNotifications::shown() const {
  std::lock_guard lock(impl_->mutex);
  return impl_->shown;
}

}  // namespace tallowmere::test
