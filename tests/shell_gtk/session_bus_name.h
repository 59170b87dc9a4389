// A name of our own on the test's private session bus, served from a thread
// of its own: the stand-in for a desktop service. With an object, its calls
// go to `on_call`; without one, every call to the name is answered with an
// error, as a service that is there but cannot help would answer.
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>

#include <gio/gio.h>

namespace tallowmere::test {

class SessionBusName {
 public:
  struct Object {
    std::string path;           // "/org/freedesktop/Notifications"
    std::string interface_xml;  // introspection XML with one interface
    // The handler of a method call; it answers the invocation.
    std::function<void(const std::string& method, GVariant* params, GDBusMethodInvocation* invocation)> on_call;
  };

  // Owns `name`, serving `object` when one is given; throws when the bus or
  // the name is unavailable.
  explicit SessionBusName(std::string name, std::optional<Object> object = std::nullopt);
  ~SessionBusName();
  SessionBusName(const SessionBusName&) = delete;
  SessionBusName& operator=(const SessionBusName&) = delete;

  struct Impl;

 private:
  std::unique_ptr<Impl> impl_;
};

}  // namespace tallowmere::test
