#include "platform/linux/ble_bluez.h"

#include <fmt/format.h>
#include <gio/gio.h>

#include <algorithm>
#include <cctype>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <future>
#include <map>
#include <mutex>
#include <thread>
#include <tuple>
#include <utility>

#include "util/background.h"
#include "util/log.h"
#include "util/runtime.h"

namespace tallowmere::platform::linux_ble {

namespace {

constexpr const char* k_bluez = "org.bluez";
constexpr const char* k_adapter_iface = "org.bluez.Adapter1";
constexpr const char* k_device_iface = "org.bluez.Device1";
constexpr const char* k_service_iface = "org.bluez.GattService1";
constexpr const char* k_char_iface = "org.bluez.GattCharacteristic1";
constexpr const char* k_battery_iface = "org.bluez.Battery1";
constexpr const char* k_properties_iface = "org.freedesktop.DBus.Properties";
constexpr std::string_view k_battery_level = "00002a19-0000-1000-8000-00805f9b34fb";
constexpr std::string_view k_battery_service = "0000180f-0000-1000-8000-00805f9b34fb";
// A connection to a wearable in range takes a few seconds; BlueZ gives up
// by itself before this.
constexpr int k_connect_timeout_ms = 30'000;
constexpr int k_call_timeout_ms = 10'000;
constexpr std::chrono::seconds k_services_wait{15};
constexpr std::string_view k_target = "omi";

// Characteristic property bits, as BlueZ names them in "Flags".
constexpr std::pair<std::string_view, std::uint32_t> k_flag_bits[] = {
    {"broadcast", 0x01}, {"read", 0x02},     {"write-without-response", 0x04}, {"write", 0x08},
    {"notify", 0x10},    {"indicate", 0x20}, {"authenticated-signed-writes", 0x40}, {"extended-properties", 0x80},
};

// An owned reference to a GVariant.
class Variant {
 public:
  Variant() = default;
  // Takes over a full reference (what GDBus replies, lookups and child
  // values hand out); never a floating one.
  explicit Variant(GVariant* v) : v_(v) {}
  Variant(const Variant& o) : v_(o.v_ ? g_variant_ref(o.v_) : nullptr) {}
  Variant(Variant&& o) noexcept : v_(std::exchange(o.v_, nullptr)) {}
  Variant& operator=(Variant o) noexcept {
    std::swap(v_, o.v_);
    return *this;
  }
  ~Variant() {
    if (v_) g_variant_unref(v_);
  }
  GVariant* get() const { return v_; }
  explicit operator bool() const { return v_ != nullptr; }

  // The member `name` of an a{sv} dictionary.
  Variant lookup(const char* name) const {
    if (!v_ || !g_variant_is_of_type(v_, G_VARIANT_TYPE_VARDICT)) return {};
    return Variant(g_variant_lookup_value(v_, name, nullptr));
  }
  std::optional<std::string> string() const {
    if (!v_ || !(g_variant_is_of_type(v_, G_VARIANT_TYPE_STRING) || g_variant_is_of_type(v_, G_VARIANT_TYPE_OBJECT_PATH))) {
      return std::nullopt;
    }
    return std::string(g_variant_get_string(v_, nullptr));
  }
  std::optional<bool> boolean() const {
    if (!v_ || !g_variant_is_of_type(v_, G_VARIANT_TYPE_BOOLEAN)) return std::nullopt;
    return g_variant_get_boolean(v_) != FALSE;
  }
  std::optional<std::int16_t> int16() const {
    if (!v_ || !g_variant_is_of_type(v_, G_VARIANT_TYPE_INT16)) return std::nullopt;
    return g_variant_get_int16(v_);
  }
  std::optional<std::uint8_t> byte() const {
    if (!v_ || !g_variant_is_of_type(v_, G_VARIANT_TYPE_BYTE)) return std::nullopt;
    return g_variant_get_byte(v_);
  }
  std::vector<std::uint8_t> bytes() const {
    if (!v_ || !g_variant_is_of_type(v_, G_VARIANT_TYPE_BYTESTRING)) return {};
    gsize n = 0;
    const auto* data = static_cast<const std::uint8_t*>(g_variant_get_fixed_array(v_, &n, 1));
    return {data, data + n};
  }
  std::vector<std::string> strings() const {
    std::vector<std::string> out;
    if (!v_ || !g_variant_is_of_type(v_, G_VARIANT_TYPE_STRING_ARRAY)) return out;
    gsize n = 0;
    const gchar** items = g_variant_get_strv(v_, &n);
    for (gsize i = 0; i < n; ++i) out.emplace_back(items[i]);
    g_free(items);
    return out;
  }

 private:
  GVariant* v_ = nullptr;
};

std::string lower(std::string text) {
  for (char& c : text) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return text;
}

// The error's text; a refusal of access says so in words the adapter-state
// check understands, whatever the bus or BlueZ called it.
std::string error_text(GError* error) {
  std::string text = error && error->message ? error->message : "unknown error";
  if (error) {
    gchar* remote = g_dbus_error_get_remote_error(error);
    const std::string name = remote ? remote : "";
    g_free(remote);
    if (name == "org.freedesktop.DBus.Error.AccessDenied" || name == "org.bluez.Error.NotAuthorized" ||
        name == "org.bluez.Error.NotPermitted" || name == "org.freedesktop.DBus.Error.AuthFailed" ||
        g_error_matches(error, G_DBUS_ERROR, G_DBUS_ERROR_ACCESS_DENIED)) {
      text = "access denied: " + text;
    }
    g_error_free(error);
  }
  return text;
}

std::string remote_name(GError* error) {
  if (!error) return {};
  gchar* remote = g_dbus_error_get_remote_error(error);
  std::string name = remote ? remote : "";
  g_free(remote);
  return name;
}

// "/org/bluez/hci0/dev_AA_BB_CC_DD_EE_FF" → "AA:BB:CC:DD:EE:FF".
std::string address_from_path(std::string_view path) {
  const auto at = path.rfind("/dev_");
  if (at == std::string_view::npos) return {};
  std::string out(path.substr(at + 5));
  std::replace(out.begin(), out.end(), '_', ':');
  return out;
}

std::string path_for(std::string_view adapter_path, std::string_view address) {
  std::string name(address);
  std::replace(name.begin(), name.end(), ':', '_');
  for (char& c : name) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  return fmt::format("{}/dev_{}", adapter_path, name);
}

bool directly_under(std::string_view path, std::string_view parent) {
  return path.size() > parent.size() + 1 && path.starts_with(parent) && path[parent.size()] == '/' &&
         path.find('/', parent.size() + 1) == std::string_view::npos;
}

// Runs jobs one after the other on a thread of its own, so that slow
// listeners never hold up the bus's signal thread. The thread keeps the
// queue's state itself: the last reference to the queue may go inside one
// of its own jobs, and the thread must still find its state after that.
class SerialQueue {
 public:
  explicit SerialQueue(std::string_view name) : state_(std::make_shared<State>()) {
    thread_ = std::thread([state = state_, name = std::string(name)] {
      set_thread_name(name);
      run(*state);
    });
  }
  ~SerialQueue() {
    {
      std::lock_guard lock(state_->mutex);
      state_->stop = true;
    }
    state_->wake.notify_all();
    if (thread_.get_id() == std::this_thread::get_id()) {
      // Gone inside one of its jobs: the thread leaves after it.
      util::join_later(std::move(thread_));
    } else {
      thread_.join();
    }
  }
  void post(std::function<void()> job) {
    {
      std::lock_guard lock(state_->mutex);
      state_->jobs.push_back(std::move(job));
    }
    state_->wake.notify_all();
  }

 private:
  struct State {
    std::mutex mutex;
    std::condition_variable wake;
    std::deque<std::function<void()>> jobs;
    bool stop = false;
  };

  static void run(State& state) {
    std::unique_lock lock(state.mutex);
    for (;;) {
      state.wake.wait(lock, [&] { return state.stop || !state.jobs.empty(); });
      if (state.stop) return;
      auto job = std::move(state.jobs.front());
      state.jobs.pop_front();
      lock.unlock();
      job();
      // What the job held goes before the lock is taken again: it may be
      // the queue itself.
      job = nullptr;
      lock.lock();
    }
  }

  std::shared_ptr<State> state_;
  std::thread thread_;
};

using Objects = std::map<std::string, std::map<std::string, Variant>>;

// The bus connection, its signal thread and what listens to BlueZ's
// signals: the running scans and the devices' notification streams.
class Bus : public std::enable_shared_from_this<Bus> {
 public:
  explicit Bus(std::optional<std::string> address)
      : address_(std::move(address)), context_(g_main_context_new()), loop_(g_main_loop_new(context_, FALSE)),
        events_(std::make_shared<SerialQueue>("tallowmere-ble-scan")) {
    // The thread holds references of its own: the bus may go inside one of
    // the loop's callbacks, and the loop runs on after that callback.
    thread_ = std::thread([context = g_main_context_ref(context_), loop = g_main_loop_ref(loop_)] {
      set_thread_name("tallowmere-bluez");
      g_main_context_push_thread_default(context);
      g_main_loop_run(loop);
      g_main_context_pop_thread_default(context);
      g_main_loop_unref(loop);
      g_main_context_unref(context);
    });
  }

  ~Bus() {
    on_loop([this] {
      if (connection_ && subscription_ != 0) g_dbus_connection_signal_unsubscribe(connection_, subscription_);
      subscription_ = 0;
      g_main_loop_quit(loop_);
    });
    if (thread_.get_id() == std::this_thread::get_id()) {
      // Gone inside one of the loop's callbacks: the loop leaves after it.
      util::join_later(std::move(thread_));
    } else {
      thread_.join();
    }
    if (connection_) {
      g_dbus_connection_close_sync(connection_, nullptr, nullptr);
      g_object_unref(connection_);
    }
    g_main_loop_unref(loop_);
    g_main_context_unref(context_);
  }

  // The connection, made on first use (and again after a failure).
  std::expected<GDBusConnection*, std::string> connection() {
    std::lock_guard lock(connect_mutex_);
    if (connection_) return connection_;
    std::string failure;
    on_loop([this, &failure] {
      GError* error = nullptr;
      gchar* address = nullptr;
      if (address_) {
        address = g_strdup(address_->c_str());
      } else {
        address = g_dbus_address_get_for_bus_sync(G_BUS_TYPE_SYSTEM, nullptr, &error);
        if (!address) {
          failure = "system bus: " + error_text(error);
          return;
        }
      }
      GDBusConnection* made = g_dbus_connection_new_for_address_sync(
          address,
          static_cast<GDBusConnectionFlags>(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                                            G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
          nullptr, nullptr, &error);
      g_free(address);
      if (!made) {
        failure = "system bus: " + error_text(error);
        return;
      }
      g_dbus_connection_set_exit_on_close(made, FALSE);
      // Subscribed here, on the signal thread: that is where the signals
      // are then dispatched.
      subscription_ = g_dbus_connection_signal_subscribe(made, k_bluez, nullptr, nullptr, nullptr, nullptr,
                                                         G_DBUS_SIGNAL_FLAGS_NONE, &Bus::on_signal, this, nullptr);
      connection_ = made;
    });
    if (!connection_) return std::unexpected(failure);
    return connection_;
  }

  std::expected<Variant, std::string> call(const std::string& path, const char* iface, const char* method,
                                           GVariant* parameters, const char* reply_type,
                                           int timeout_ms = k_call_timeout_ms, std::string* error_name = nullptr) {
    auto conn = connection();
    if (!conn) {
      if (parameters) g_variant_unref(g_variant_ref_sink(parameters));  // floating: ours to drop
      return std::unexpected(conn.error());
    }
    GError* error = nullptr;
    GVariant* reply = g_dbus_connection_call_sync(*conn, k_bluez, path.c_str(), iface, method, parameters,
                                                  reply_type ? G_VARIANT_TYPE(reply_type) : nullptr,
                                                  G_DBUS_CALL_FLAGS_NONE, timeout_ms, nullptr, &error);
    if (!reply) {
      if (error_name) *error_name = remote_name(error);
      return std::unexpected(error_text(error));
    }
    return Variant(reply);
  }

  std::expected<Variant, std::string> property(const std::string& path, const char* iface, const char* name) {
    auto reply = call(path, k_properties_iface, "Get", g_variant_new("(ss)", iface, name), "(v)");
    if (!reply) return std::unexpected(reply.error());
    GVariant* value = nullptr;
    g_variant_get(reply->get(), "(v)", &value);
    return Variant(value);
  }

  std::expected<Objects, std::string> managed_objects() {
    auto reply = call("/", "org.freedesktop.DBus.ObjectManager", "GetManagedObjects", nullptr, "(a{oa{sa{sv}}})");
    if (!reply) return std::unexpected(reply.error());
    Objects out;
    GVariantIter* objects = nullptr;
    g_variant_get(reply->get(), "(a{oa{sa{sv}}})", &objects);
    const gchar* path = nullptr;
    GVariantIter* interfaces = nullptr;
    while (g_variant_iter_next(objects, "{&oa{sa{sv}}}", &path, &interfaces)) {
      auto& entry = out[path];
      const gchar* iface = nullptr;
      GVariant* props = nullptr;
      while (g_variant_iter_next(interfaces, "{&s@a{sv}}", &iface, &props)) entry[iface] = Variant(props);
      g_variant_iter_free(interfaces);
    }
    g_variant_iter_free(objects);
    return out;
  }

  // --- Scans ---
  void add_scan(const std::string& adapter_path, std::vector<std::string> services,
                std::function<void(std::string)> on_discovered) {
    std::lock_guard lock(mutex_);
    scans_[adapter_path] = Scan{std::move(services), std::move(on_discovered)};
  }
  void remove_scan(const std::string& adapter_path) {
    std::lock_guard lock(mutex_);
    scans_.erase(adapter_path);
  }

  // --- Notification streams ---
  void open_stream(const std::string& device_path, std::function<void(BleNotification)> on_item,
                   std::function<void()> on_end) {
    std::lock_guard lock(mutex_);
    auto& queue = queues_[device_path];
    if (!queue) queue = std::make_shared<SerialQueue>("tallowmere-ble-dev");
    // A new stream ends the one before it.
    if (auto it = streams_.find(device_path); it != streams_.end() && it->second.on_end) {
      queue->post(std::move(it->second.on_end));
    }
    streams_[device_path] = Stream{std::move(on_item), std::move(on_end)};
  }
  void remember_characteristic(const std::string& path, const std::string& uuid) {
    std::lock_guard lock(mutex_);
    char_uuids_[path] = uuid;
  }

  // Waits until BlueZ has resolved the device's services.
  bool wait_services(const std::string& device_path) {
    auto resolved = [&] {
      auto value = property(device_path, k_device_iface, "ServicesResolved");
      return value && value->boolean().value_or(false);
    };
    const auto deadline = std::chrono::steady_clock::now() + k_services_wait;
    std::unique_lock lock(mutex_);
    for (;;) {
      const auto seen = services_changes_;
      lock.unlock();
      if (resolved()) return true;
      lock.lock();
      if (!services_changed_.wait_until(lock, deadline, [&] { return services_changes_ != seen; })) return false;
    }
  }

 private:
  struct Scan {
    std::vector<std::string> services;
    std::function<void(std::string)> on_discovered;
  };
  struct Stream {
    std::function<void(BleNotification)> on_item;
    std::function<void()> on_end;
  };

  // Runs `job` on the signal thread and waits for it.
  void on_loop(std::function<void()> job) {
    if (thread_.get_id() == std::this_thread::get_id()) return job();
    std::promise<void> done;
    struct Call {
      std::function<void()> job;
      std::promise<void>* done;
    };
    auto* call = new Call{std::move(job), &done};
    g_main_context_invoke_full(
        context_, G_PRIORITY_DEFAULT,
        +[](gpointer data) -> gboolean {
          auto* c = static_cast<Call*>(data);
          c->job();
          c->done->set_value();
          return G_SOURCE_REMOVE;
        },
        call, +[](gpointer data) { delete static_cast<Call*>(data); });
    done.get_future().wait();
  }

  static void on_signal(GDBusConnection*, const gchar*, const gchar* path, const gchar* iface, const gchar* member,
                        GVariant* parameters, gpointer data) {
    auto* self = static_cast<Bus*>(data);
    const std::string_view name(member);
    if (std::string_view(iface) == k_properties_iface && name == "PropertiesChanged") {
      const gchar* changed_iface = nullptr;
      GVariant* changed = nullptr;
      g_variant_get(parameters, "(&s@a{sv}@as)", &changed_iface, &changed, nullptr);
      self->properties_changed(path, changed_iface, Variant(changed));
    } else if (name == "InterfacesAdded") {
      const gchar* added = nullptr;
      GVariant* interfaces = nullptr;
      g_variant_get(parameters, "(&o@a{sa{sv}})", &added, &interfaces);
      Variant all(interfaces);
      Variant device(g_variant_lookup_value(all.get(), k_device_iface, G_VARIANT_TYPE_VARDICT));
      if (device) self->candidate(added, device);
    }
  }

  void properties_changed(const std::string& path, std::string_view iface, const Variant& changed) {
    if (iface == k_device_iface) {
      if (changed.lookup("RSSI")) {
        // BlueZ adds a device it knows only once; when it is heard again,
        // only its signal strength changes: that is a discovery too.
        candidate(path, {});
      }
      if (changed.lookup("ServicesResolved")) {
        {
          std::lock_guard lock(mutex_);
          ++services_changes_;
        }
        services_changed_.notify_all();
      }
      if (changed.lookup("Connected").boolean() == false) end_stream(path);
    } else if (iface == k_char_iface) {
      if (auto value = changed.lookup("Value")) notification(path, value.bytes());
    } else if (iface == k_battery_iface) {
      // BlueZ's battery plugin keeps the Battery Level characteristic for
      // itself and shows the level here instead.
      if (auto level = changed.lookup("Percentage").byte()) battery(path, *level);
    }
  }

  void candidate(const std::string& path, Variant props) {
    std::function<void(std::string)> report;
    std::vector<std::string> services;
    {
      std::lock_guard lock(mutex_);
      for (const auto& [adapter, scan] : scans_) {
        if (directly_under(path, adapter)) {
          report = scan.on_discovered;
          services = scan.services;
        }
      }
    }
    if (!report) return;
    std::vector<std::string> uuids;
    std::string address;
    if (props) {
      uuids = props.lookup("UUIDs").strings();
      address = props.lookup("Address").string().value_or("");
    } else if (auto value = property(path, k_device_iface, "UUIDs")) {
      uuids = value->strings();
    }
    if (address.empty()) address = address_from_path(path);
    if (!services.empty()) {
      const bool offers = std::any_of(uuids.begin(), uuids.end(), [&](const std::string& u) {
        return std::find(services.begin(), services.end(), lower(u)) != services.end();
      });
      if (!offers) return;
    }
    events_->post([report, address] { report(address); });
  }

  void notification(const std::string& char_path, std::vector<std::uint8_t> value) {
    std::string uuid;
    {
      std::lock_guard lock(mutex_);
      if (auto it = char_uuids_.find(char_path); it != char_uuids_.end()) uuid = it->second;
    }
    if (uuid.empty()) {
      auto fetched = property(char_path, k_char_iface, "UUID");
      if (!fetched || !fetched->string()) return;
      uuid = lower(*fetched->string());
      remember_characteristic(char_path, uuid);
    }
    deliver_under(char_path, BleNotification{std::move(uuid), std::move(value)});
  }

  void battery(const std::string& device_path, std::uint8_t level) {
    deliver_under(device_path, BleNotification{std::string(k_battery_level), {level}});
  }

  // To the stream of the device that `path` is, or lies under.
  void deliver_under(const std::string& path, BleNotification note) {
    std::lock_guard lock(mutex_);
    for (auto& [device, stream] : streams_) {
      if (path == device || path.starts_with(device + "/")) {
        if (stream.on_item) queues_[device]->post([on_item = stream.on_item, n = std::move(note)]() mutable {
          on_item(std::move(n));
        });
        return;
      }
    }
  }

  void end_stream(const std::string& device_path) {
    std::lock_guard lock(mutex_);
    auto it = streams_.find(device_path);
    if (it == streams_.end()) return;
    if (it->second.on_end) queues_[device_path]->post(std::move(it->second.on_end));
    streams_.erase(it);
  }

  const std::optional<std::string> address_;
  GMainContext* context_;
  GMainLoop* loop_;
  std::thread thread_;
  std::mutex connect_mutex_;
  GDBusConnection* connection_ = nullptr;
  guint subscription_ = 0;

  std::mutex mutex_;
  std::map<std::string, Scan> scans_;
  std::map<std::string, Stream> streams_;
  std::map<std::string, std::shared_ptr<SerialQueue>> queues_;
  std::map<std::string, std::string> char_uuids_;
  std::condition_variable services_changed_;
  std::uint64_t services_changes_ = 0;
  std::shared_ptr<SerialQueue> events_;
};

class BluezDevice final : public BleDevice {
 public:
  BluezDevice(std::shared_ptr<Bus> bus, std::string path, std::string address)
      : bus_(std::move(bus)), path_(std::move(path)), address_(std::move(address)) {}

  std::string id() const override { return address_; }

  std::expected<void, std::string> connect() override {
    std::string name;
    auto done = bus_->call(path_, k_device_iface, "Connect", nullptr, nullptr, k_connect_timeout_ms, &name);
    if (!done && name != "org.bluez.Error.AlreadyConnected") return std::unexpected(done.error());
    return {};
  }

  std::expected<void, std::string> discover_services() override {
    if (!bus_->wait_services(path_)) return std::unexpected("services not resolved in time");
    return {};
  }

  std::optional<BleAdvertisement> properties() override {
    auto all = bus_->call(path_, k_properties_iface, "GetAll", g_variant_new("(s)", k_device_iface), "(a{sv})");
    if (!all) return std::nullopt;
    Variant props(g_variant_get_child_value(all->get(), 0));
    return BleAdvertisement{props.lookup("Name").string(), props.lookup("RSSI").int16()};
  }

  std::vector<BleCharacteristic> characteristics() override {
    std::vector<BleCharacteristic> out;
    auto objects = bus_->managed_objects();
    if (!objects) return out;
    std::lock_guard lock(mutex_);
    paths_.clear();
    bool battery_char = false;
    for (const auto& [path, interfaces] : *objects) {
      if (!path.starts_with(path_ + "/")) continue;
      auto found = interfaces.find(k_char_iface);
      if (found == interfaces.end()) continue;
      const auto& props = found->second;
      const auto uuid = lower(props.lookup("UUID").string().value_or(""));
      std::string service_uuid;
      if (auto service_path = props.lookup("Service").string()) {
        if (auto service = objects->find(*service_path); service != objects->end()) {
          if (auto s = service->second.find(k_service_iface); s != service->second.end()) {
            service_uuid = lower(s->second.lookup("UUID").string().value_or(""));
          }
        }
      }
      std::uint32_t bits = 0;
      for (const auto& flag : props.lookup("Flags").strings()) {
        for (const auto& [text, bit] : k_flag_bits) {
          if (flag == text) bits |= bit;
        }
      }
      if (uuid == k_battery_level) battery_char = true;
      bus_->remember_characteristic(path, uuid);
      paths_[{uuid, service_uuid}] = path;
      out.push_back({uuid, service_uuid, bits});
    }
    // BlueZ's battery plugin hides the Battery Level characteristic and
    // shows org.bluez.Battery1 instead: it stands in for it.
    if (!battery_char) {
      if (auto device = objects->find(path_); device != objects->end() && device->second.contains(k_battery_iface)) {
        battery_plugin_ = true;
        out.push_back({std::string(k_battery_level), std::string(k_battery_service), 0x12});
      }
    }
    std::sort(out.begin(), out.end(), [](const BleCharacteristic& a, const BleCharacteristic& b) {
      return std::tie(a.uuid, a.service_uuid) < std::tie(b.uuid, b.service_uuid);
    });
    return out;
  }

  std::expected<std::vector<std::uint8_t>, std::string> read(const BleCharacteristic& c) override {
    if (is_plugin_battery(c)) {
      auto level = bus_->property(path_, k_battery_iface, "Percentage");
      if (!level) return std::unexpected(level.error());
      if (auto b = level->byte()) return std::vector<std::uint8_t>{*b};
      return std::unexpected("battery percentage is not a byte");
    }
    auto path = path_of(c);
    if (!path) return std::unexpected(path.error());
    GVariantBuilder options;
    g_variant_builder_init(&options, G_VARIANT_TYPE_VARDICT);
    auto reply = bus_->call(*path, k_char_iface, "ReadValue", g_variant_new("(a{sv})", &options), "(ay)");
    if (!reply) return std::unexpected(reply.error());
    return Variant(g_variant_get_child_value(reply->get(), 0)).bytes();
  }

  std::expected<void, std::string> subscribe(const BleCharacteristic& c) override {
    // The plugin's level changes arrive as property changes without asking.
    if (is_plugin_battery(c)) return {};
    auto path = path_of(c);
    if (!path) return std::unexpected(path.error());
    std::string name;
    auto done = bus_->call(*path, k_char_iface, "StartNotify", nullptr, nullptr, k_call_timeout_ms, &name);
    if (!done && name != "org.bluez.Error.InProgress") return std::unexpected(done.error());
    return {};
  }

  std::expected<void, std::string> open_notifications(std::function<void(BleNotification)> on_item,
                                                      std::function<void()> on_end) override {
    auto connected = is_connected();
    if (!connected) return std::unexpected(connected.error());
    if (!*connected) return std::unexpected("not connected");
    bus_->open_stream(path_, std::move(on_item), std::move(on_end));
    return {};
  }

  std::expected<bool, std::string> is_connected() override {
    auto value = bus_->property(path_, k_device_iface, "Connected");
    if (!value) return std::unexpected(value.error());
    return value->boolean().value_or(false);
  }

  std::expected<void, std::string> disconnect() override {
    std::string name;
    auto done = bus_->call(path_, k_device_iface, "Disconnect", nullptr, nullptr, k_call_timeout_ms, &name);
    if (!done && name != "org.bluez.Error.NotConnected") return std::unexpected(done.error());
    return {};
  }

 private:
  bool is_plugin_battery(const BleCharacteristic& c) {
    std::lock_guard lock(mutex_);
    return battery_plugin_ && c.uuid == k_battery_level && !paths_.contains({c.uuid, c.service_uuid});
  }
  std::expected<std::string, std::string> path_of(const BleCharacteristic& c) {
    {
      std::lock_guard lock(mutex_);
      if (auto it = paths_.find({c.uuid, c.service_uuid}); it != paths_.end()) return it->second;
    }
    (void)characteristics();
    std::lock_guard lock(mutex_);
    if (auto it = paths_.find({c.uuid, c.service_uuid}); it != paths_.end()) return it->second;
    return std::unexpected(fmt::format("no characteristic {}", c.uuid));
  }

  std::shared_ptr<Bus> bus_;
  const std::string path_;
  const std::string address_;
  std::mutex mutex_;
  std::map<std::pair<std::string, std::string>, std::string> paths_;
  bool battery_plugin_ = false;
};

class BluezAdapter final : public BleAdapter {
 public:
  BluezAdapter(std::shared_ptr<Bus> bus, std::string path) : bus_(std::move(bus)), path_(std::move(path)) {}

  std::expected<void, std::string> start_scan(std::vector<std::string> services,
                                              std::function<void(std::string)> on_discovered) override {
    GVariantBuilder uuids;
    g_variant_builder_init(&uuids, G_VARIANT_TYPE_STRING_ARRAY);
    for (const auto& s : services) g_variant_builder_add(&uuids, "s", s.c_str());
    GVariantBuilder filter;
    g_variant_builder_init(&filter, G_VARIANT_TYPE_VARDICT);
    g_variant_builder_add(&filter, "{sv}", "UUIDs", g_variant_builder_end(&uuids));
    g_variant_builder_add(&filter, "{sv}", "Transport", g_variant_new_string("le"));
    if (auto set = bus_->call(path_, k_adapter_iface, "SetDiscoveryFilter", g_variant_new("(a{sv})", &filter), nullptr);
        !set) {
      return std::unexpected(set.error());
    }
    std::vector<std::string> wanted;
    for (const auto& s : services) wanted.push_back(lower(s));
    bus_->add_scan(path_, std::move(wanted), std::move(on_discovered));
    std::string name;
    auto started = bus_->call(path_, k_adapter_iface, "StartDiscovery", nullptr, nullptr, k_call_timeout_ms, &name);
    if (!started && name != "org.bluez.Error.InProgress") {
      bus_->remove_scan(path_);
      return std::unexpected(started.error());
    }
    return {};
  }

  std::expected<void, std::string> stop_scan() override {
    bus_->remove_scan(path_);
    std::string name;
    auto stopped = bus_->call(path_, k_adapter_iface, "StopDiscovery", nullptr, nullptr, k_call_timeout_ms, &name);
    if (!stopped && name != "org.bluez.Error.Failed" && name != "org.bluez.Error.NotReady") {
      return std::unexpected(stopped.error());
    }
    return {};
  }

  std::expected<std::shared_ptr<BleDevice>, std::string> device(std::string_view id) override {
    const auto path = path_for(path_, id);
    auto address = bus_->property(path, k_device_iface, "Address");
    if (!address) return std::unexpected(address.error());
    return std::make_shared<BluezDevice>(bus_, path, address->string().value_or(std::string(id)));
  }

  std::expected<std::vector<std::shared_ptr<BleDevice>>, std::string> known_devices() override {
    auto objects = bus_->managed_objects();
    if (!objects) return std::unexpected(objects.error());
    std::vector<std::shared_ptr<BleDevice>> out;
    for (const auto& [path, interfaces] : *objects) {
      auto device = interfaces.find(k_device_iface);
      if (device == interfaces.end() || !directly_under(path, path_)) continue;
      out.push_back(std::make_shared<BluezDevice>(
          bus_, path, device->second.lookup("Address").string().value_or(address_from_path(path))));
    }
    return out;
  }

 private:
  std::shared_ptr<Bus> bus_;
  const std::string path_;
};

class BluezCentral final : public BleCentral {
 public:
  explicit BluezCentral(std::optional<std::string> address) : bus_(std::make_shared<Bus>(std::move(address))) {}

  // The adapters that are switched on; one that is off is not usable, so
  // it is not listed (the adapter state then reads "poweredOff").
  std::expected<std::vector<std::shared_ptr<BleAdapter>>, std::string> adapters() override {
    auto objects = bus_->managed_objects();
    if (!objects) {
      log::debug(k_target, "bluez: adapters unavailable", {{"error", objects.error()}});
      return std::unexpected(objects.error());
    }
    std::vector<std::shared_ptr<BleAdapter>> out;
    for (const auto& [path, interfaces] : *objects) {
      auto adapter = interfaces.find(k_adapter_iface);
      if (adapter == interfaces.end()) continue;
      if (!adapter->second.lookup("Powered").boolean().value_or(false)) continue;
      out.push_back(std::make_shared<BluezAdapter>(bus_, path));
    }
    return out;
  }

 private:
  std::shared_ptr<Bus> bus_;
};

}  // namespace

std::shared_ptr<BleCentral> make_bluez_central(std::optional<std::string> bus_address) {
  return std::make_shared<BluezCentral>(std::move(bus_address));
}

}  // namespace tallowmere::platform::linux_ble
