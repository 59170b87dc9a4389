#include "mock_bluez.h"

#include <gtest/gtest.h>

#include <chrono>
#include <fstream>
#include <functional>
#include <iterator>
#include <thread>

namespace tallowmere::test {

using namespace std::chrono_literals;

namespace {

// Polls `done` until it holds or 10 s have passed.
bool eventually(const std::function<bool()>& done) {
  // The condition is tested before the clock, so one that already holds costs no sleep. A slow
  // check can stretch the wait past 10 s.
  const auto deadline = std::chrono::steady_clock::now() + 10s;
  while (!done()) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(10ms);
  }
  return true;
}

}  // namespace

MockBluez::MockBluez(bool with_bluez, bool refuse_access) {
  const auto config = dir_ / "bus.conf";
  // The deny rule comes last because the last matching rule of a bus policy wins; ahead of the
  // allow rules it would do nothing. The temporary stream closes at the end of the statement, so
  // the file is complete before the daemon reads it.
  std::ofstream(config) << "<!DOCTYPE busconfig PUBLIC \"-//freedesktop//DTD D-BUS Bus Configuration 1.0//EN\" "
                           "\"http://www.freedesktop.org/standards/dbus/1.0/busconfig.dtd\">\n"
                           "<busconfig><type>session</type><listen>unix:dir="
                        << dir_.path().string()
                        << "</listen><auth>EXTERNAL</auth><policy context=\"default\">"
                           "<allow send_destination=\"*\" eavesdrop=\"true\"/><allow eavesdrop=\"true\"/>"
                           "<allow own=\"*\"/>"
                        << (refuse_access ? "<deny send_destination=\"org.bluez\"/>" : "")
                        << "</policy></busconfig>\n";
  bus_daemon_ = std::make_unique<ChildProcess>(
      std::vector<std::string>{"/usr/bin/dbus-daemon", "--config-file=" + config.string(), "--nofork", "--print-address"},
      ChildProcess::Env{});
  address_ = bus_daemon_->read_line(10s).value_or("");
  if (address_.empty()) return;
  GError* error = nullptr;
  // The message-bus flag makes GDBus say Hello and get a unique name, without which the bus would
  // not route this connection's calls.
  connection_ = g_dbus_connection_new_for_address_sync(
      address_.c_str(),
      static_cast<GDBusConnectionFlags>(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                                        G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
      nullptr, nullptr, &error);
  if (error) g_error_free(error);
  if (!connection_ || !with_bluez) return;
  mock_ = std::make_unique<ChildProcess>(
      std::vector<std::string>{"/usr/bin/python3", "-m", "dbusmock", "--system", "-l", (dir_ / "calls.log").string(),
                               "-t", std::string(TALLOWMERE_SOURCE_DIR) + "/tests/wearable/bluez_wearable_mock.py"},
      ChildProcess::Env{{"DBUS_SYSTEM_BUS_ADDRESS", address_}}, dir_ / "mock.log");
  if (!eventually([&] { return has_owner("org.bluez"); })) return;
  // With access refused the bus would deny AddAdapter as well, so no adapter is added and ready
  // means only that the name is owned. has_owner() still works then, as it asks the bus itself.
  if (!refuse_access) ready_ = mock("AddAdapter", g_variant_new("(ss)", "hci0", "tallowmere-test"));
  else ready_ = true;
}

MockBluez::~MockBluez() {
  if (connection_) {
    g_dbus_connection_close_sync(connection_, nullptr, nullptr);
    g_object_unref(connection_);
  }
}

std::string MockBluez::log() const {
  std::string text;
  for (const char* name : {"calls.log", "mock.log"}) {
    std::ifstream in(dir_ / name);
    text.append(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
  }
  return text;
}

// Needs a connection. The call consumes a floating `parameters`, so callers pass a fresh variant
// and do not release it. The failure recorded here is not fatal: the test runs on and the caller
// gets false.
bool MockBluez::mock(const char* method, GVariant* parameters) {
  GError* error = nullptr;
  // Generous: on a loaded machine the stand-in, a Python process streaming
  // audio, can be slow to answer.
  GVariant* reply = g_dbus_connection_call_sync(connection_, "org.bluez", "/", "org.bluez.Mock", method, parameters,
                                                nullptr, G_DBUS_CALL_FLAGS_NONE, 20000, nullptr, &error);
  if (error) {
    ADD_FAILURE() << method << ": " << error->message;
    g_error_free(error);
  }
  if (reply) g_variant_unref(reply);
  return reply != nullptr;
}

bool MockBluez::add_wearable(const char* address, const char* name, std::uint8_t battery, bool battery_plugin) {
  return mock("AddWearable", g_variant_new("(ssyb)", address, name, battery, battery_plugin));
}

namespace {

// Returns a floating variant holding a copy of the bytes; the `@ay` argument or the builder it is
// handed to takes it over.
GVariant* bytes(const std::vector<std::uint8_t>& value) {
  return g_variant_new_fixed_array(G_VARIANT_TYPE_BYTE, value.data(), value.size(), 1);
}

}  // namespace

bool MockBluez::notify(const char* address, const char* uuid, const std::vector<std::uint8_t>& value) {
  return mock("Notify", g_variant_new("(ss@ay)", address, uuid, bytes(value)));
}

bool MockBluez::stream(const char* address, const char* uuid,
                       const std::vector<std::vector<std::vector<std::uint8_t>>>& ticks, std::uint32_t interval_ms) {
  // The array types are given in full so that an empty list of ticks, or a tick without values,
  // still makes a valid typed array.
  GVariantBuilder all;
  g_variant_builder_init(&all, G_VARIANT_TYPE("aaay"));
  for (const auto& tick : ticks) {
    GVariantBuilder values;
    g_variant_builder_init(&values, G_VARIANT_TYPE("aay"));
    for (const auto& value : tick) g_variant_builder_add_value(&values, bytes(value));
    g_variant_builder_add_value(&all, g_variant_builder_end(&values));
  }
  return mock("Stream", g_variant_new("(ss@aaayu)", address, uuid, g_variant_builder_end(&all), interval_ms));
}

bool MockBluez::has_owner(const char* name) {
  GVariant* reply = g_dbus_connection_call_sync(connection_, "org.freedesktop.DBus", "/org/freedesktop/DBus",
                                                "org.freedesktop.DBus", "NameHasOwner", g_variant_new("(s)", name),
                                                G_VARIANT_TYPE("(b)"), G_DBUS_CALL_FLAGS_NONE, 2000, nullptr, nullptr);
  if (!reply) return false;
  gboolean owned = FALSE;
  g_variant_get(reply, "(b)", &owned);
  g_variant_unref(reply);
  return owned != FALSE;
}

}  // namespace tallowmere::test
