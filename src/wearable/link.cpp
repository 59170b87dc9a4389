/*
 * Runs the life of one wearable connection. A scan hit, an explicit connect or a reconnect ends in
 * connect_and_subscribe, which remembers the device, subscribes, and starts the notification pump
 * and the battery keepalive. Both feed decode_characteristic_value, which updates the shared state
 * and sends events to the sink; audio frames go from the pump straight to the sink. Two generation
 * counters retire old work: a callback or timer compares the number it started with to the current
 * one and gives up when they differ. The public methods mostly hand their work to the spawner and
 * return success before its outcome is known.
 */
#include "wearable/link.h"

#include <algorithm>
#include <atomic>
#include <cctype>
#include <mutex>
#include <utility>

#include "util/log.h"
#include "wearable/pairing.h"

namespace tallowmere::wearable {

namespace {

constexpr std::string_view k_target = "omi";
constexpr std::chrono::milliseconds k_keepalive{2000};
constexpr std::chrono::milliseconds k_reconnect_delay{3000};

platform::PlatformError unavailable(std::string text) { return platform::PlatformError::device_unavailable(std::move(text)); }

std::string lower(std::string text) {
  for (char& c : text) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return text;
}

}  // namespace

json::OrderedJson DiscoveredPeripheral::to_json() const {
  json::OrderedJson out = json::OrderedJson::object();
  out["id"] = id;
  out["name"] = name ? json::OrderedJson(*name) : json::OrderedJson(nullptr);
  out["rssi"] = rssi ? json::OrderedJson(*rssi) : json::OrderedJson(nullptr);
  return out;
}

std::string classify_adapter_state(const std::expected<std::size_t, std::string>& adapters) {
  if (adapters) return *adapters > 0 ? "ready" : "poweredOff";
  // The word list is lower case, so the error text is lowered first: "Permission Denied" gives
  // "unauthorized". An error with none of the words counts as "poweredOff", just like a listing
  // with zero adapters.
  const std::string text = lower(adapters.error());
  for (const char* word : {"denied", "unauthorized", "permission", "access is denied", "0x80070005"}) {
    if (text.find(word) != std::string::npos) return "unauthorized";
  }
  return "poweredOff";
}

// Kept in a shared_ptr because spawned tasks and Bluetooth callbacks hold it beyond the call that
// created them, while delayed tasks hold it weakly. Each of the three mutexes guards its own group
// of fields, and state_mutex is released before an event goes out.
struct OmiBleLink::Impl : std::enable_shared_from_this<OmiBleLink::Impl> {
  std::shared_ptr<platform::BleCentral> central;
  LinkTasks tasks;
  std::filesystem::path pairing_path;

  // The link's state: the connected device and what it told us.
  std::mutex state_mutex;
  std::shared_ptr<platform::BleDevice> peripheral;
  std::optional<platform::BleCharacteristic> battery_char;
  std::optional<std::uint8_t> battery_level;
  std::optional<AudioCodec> codec;

  std::mutex discovery_mutex;
  DiscoveryCallback discovery_callback;
  std::mutex sink_mutex;
  EventSink event_sink;
  // Raised by each connection attempt, by disconnect and by the link's destructor; the pump and
  // the keepalive stop once it no longer matches their own number.
  std::atomic<std::uint64_t> connection_generation{0};
  // Raised by each new scan, by stop_scan and by the link's destructor, so that late discoveries
  // of an earlier scan are dropped.
  std::atomic<std::uint64_t> scan_generation{0};

  // With no spawner the task runs inline, so the public methods then finish their work before they
  // return. Callers must therefore not hold a mutex that the task takes.
  void spawn(std::function<void()> task) {
    if (tasks.spawn) {
      tasks.spawn(std::move(task));
    } else {
      task();
    }
  }

  // The sink runs with sink_mutex held: events arrive one at a time, and set_event_sink waits for
  // a running call to end. The sink must not call set_event_sink or cause another event on the
  // same thread, since the mutex is not recursive.
  void deliver_event(BleEvent event) {
    std::lock_guard lock(sink_mutex);
    if (event_sink) event_sink(std::move(event));
  }

  std::expected<std::shared_ptr<platform::BleAdapter>, platform::PlatformError> find_adapter() {
    if (!central) return std::unexpected(unavailable("no bluetooth adapter"));
    auto adapters = central->adapters();
    if (!adapters) return std::unexpected(unavailable(fmt::format("ble adapters: {}", adapters.error())));
    if (adapters->empty()) return std::unexpected(unavailable("no bluetooth adapter"));
    return adapters->front();
  }

  // Scans for the wearable's audio service and connects to the first
  // device found; with `only`, to that device alone.
  std::expected<void, platform::PlatformError> start_scan(std::optional<std::string> only) {
    auto adapter = find_adapter();
    if (!adapter) return std::unexpected(adapter.error());
    const std::uint64_t generation = ++scan_generation;
    log::info(k_target, fmt::format("startScan: scanning for Omi audio service (gen={})", generation));
    auto self = shared_from_this();
    // Shared by all copies of the callback; the exchange below lets just the first matching id
    // through, even when two reports arrive together.
    auto found = std::make_shared<std::atomic<bool>>(false);
    auto started = (*adapter)->start_scan(
        {std::string(k_audio_service)}, [self, adapter = *adapter, generation, only, found](std::string id) {
          if (self->scan_generation.load() != generation) {
            log::info(k_target, fmt::format("scan: gen superseded — stopping (gen={})", generation));
            return;
          }
          // This filter must come before the exchange, or another device seen first would use up
          // the scan's single discovery and the wanted one would be ignored.
          if (only && id != *only) return;
          if (found->exchange(true)) return;  // one discovery per scan
          // Connecting involves several device calls, so it is handed to the spawner rather than
          // done in the adapter's scan callback.
          self->spawn([self, adapter, generation, id] { self->on_discovered(adapter, generation, id); });
        });
    if (!started) return std::unexpected(unavailable(fmt::format("start_scan: {}", started.error())));
    return {};
  }

  void on_discovered(const std::shared_ptr<platform::BleAdapter>& adapter, std::uint64_t generation,
                     const std::string& id) {
    auto device = adapter->device(id);
    if (!device) return;
    std::optional<std::string> name;
    std::optional<std::int16_t> rssi;
    // Properties are optional: when they can't be read, the device is still reported and
    // connected, with no name and no signal strength.
    if (auto props = (*device)->properties()) {
      name = props->name;
      rssi = props->rssi;
    }
    log::info(k_target, fmt::format("CB: discovered {} rssi={}", name.value_or("(unnamed)"),
                                    rssi ? fmt::format("{}", *rssi) : std::string("-")));
    {
      // The callback runs under discovery_mutex, so it must not call scan, which locks the same
      // mutex to store a new callback.
      std::lock_guard lock(discovery_mutex);
      if (discovery_callback) discovery_callback(DiscoveredPeripheral{id, name, rssi});
    }
    (void)adapter->stop_scan();
    // A stop_scan or a newer scan since the discovery cancels the connection, even though the
    // callback has already been told of the device.
    if (scan_generation.load() != generation) return;
    if (auto connected = connect_and_subscribe(*device); !connected) {
      log::error(k_target, fmt::format("connect after discover failed: {}", connected.error().to_string()));
      // The retry goes by the pairing file, not by this device: if no pairing was ever stored, it
      // ends quietly.
      schedule_auto_reconnect();
    }
  }

  std::expected<void, platform::PlatformError> connect_and_subscribe(const std::shared_ptr<platform::BleDevice>& device) {
    // Taken before connecting, so the pump and keepalive of an earlier connection are retired even
    // if this attempt fails.
    const std::uint64_t generation = ++connection_generation;
    if (auto c = device->connect(); !c) return std::unexpected(unavailable(fmt::format("connect: {}", c.error())));
    if (auto d = device->discover_services(); !d) {
      return std::unexpected(unavailable(fmt::format("discover: {}", d.error())));
    }
    std::optional<std::string> name;
    if (auto props = device->properties()) name = props->name;
    // Stored only after both the connection and the service discovery succeed; a failure before
    // this point leaves the earlier pairing in place.
    persist_pairing(pairing_path, Pairing{device->id(), name});
    log::info(k_target, fmt::format("CB: connected {}", device->id()));
    {
      std::lock_guard lock(state_mutex);
      // This must precede the characteristic loop. The reads there go through
      // decode_characteristic_value, which looks the UUID up on `peripheral`, and a reset done
      // after the loop would wipe the codec and level just read.
      peripheral = device;
      codec.reset();
      battery_level.reset();
      battery_char.reset();
    }
    std::optional<platform::BleCharacteristic> battery;
    for (const auto& c : device->characteristics()) {
      log::info(k_target, fmt::format("  char {} props=0x{:02x}", c.uuid, c.properties));
      if (same_uuid(c.uuid, k_codec)) {
        auto value = device->read(c);
        if (!value) {
          log::warn(k_target, fmt::format("codec read failed: {}", value.error()));
        } else {
          decode_characteristic_value(c.uuid, *value);
        }
      } else if (same_uuid(c.uuid, k_audio_data) || same_uuid(c.uuid, k_button)) {
        (void)device->subscribe(c);
      } else if (same_uuid(c.uuid, k_battery_level)) {
        battery = c;
        (void)device->subscribe(c);
        // Read at once as well as subscribed, so that the level is known without waiting for the
        // first notification.
        auto value = device->read(c);
        if (!value) {
          log::warn(k_target, fmt::format("battery read failed: {}", value.error()));
        } else {
          decode_characteristic_value(c.uuid, *value);
        }
      } else if (same_uuid(c.service_uuid, k_button_service) && (c.properties & k_property_notify) != 0) {
        // Other characteristics of the button service count as possible buttons if they can
        // notify: properties 0x12 contain the 0x10 bit and are subscribed, 0x02 do not and are
        // passed over.
        log::info(k_target, fmt::format("  → subscribing to candidate button char {}", c.uuid));
        (void)device->subscribe(c);
      }
    }
    {
      std::lock_guard lock(state_mutex);
      battery_char = battery;
    }
    start_notify_pump(device, generation);
    // The keepalive works by reading the battery, so a device without that characteristic gets
    // none.
    if (battery) schedule_keepalive(device, generation, *battery);
    // Sent after the loop, so the first battery read has already produced its BatteryEvent: a sink
    // can see a level before it sees the connection.
    deliver_event(ConnectedEvent{name});
    return {};
  }

  bool is_candidate_button(std::string_view uuid) {
    std::lock_guard lock(state_mutex);
    if (!peripheral) return false;
    for (const auto& c : peripheral->characteristics()) {
      if (same_uuid(c.uuid, uuid) && same_uuid(c.service_uuid, k_button_service)) return true;
    }
    return false;
  }

  // Common path for the first reads, the notifications and the keepalive reads. Each known UUID
  // returns from its own branch, so the last branch sees only other characteristics. Call it
  // without state_mutex, which it locks itself.
  void decode_characteristic_value(std::string_view uuid, const std::vector<std::uint8_t>& value) {
    const bool candidate = is_candidate_button(uuid);
    if (same_uuid(uuid, k_codec)) {
      if (value.empty()) return;
      if (auto c = codec_from_byte(value[0])) {
        log::info(k_target, fmt::format("audio codec resolved: {}", to_string(*c)));
        std::lock_guard lock(state_mutex);
        codec = *c;
      } else {
        log::info(k_target, fmt::format("audio codec unrecognized: {}", hex_preview(value)));
      }
      return;
    }
    if (same_uuid(uuid, k_button)) {
      if (value.empty()) return;
      if (auto action = button_from_byte(value[0])) {
        log::info(k_target, fmt::format("button action={} hex={}", to_string(*action), hex_preview(value)));
        deliver_event(ButtonEvent{*action});
      } else {
        log::info(k_target, fmt::format("button: byte not in known map ({})", hex_preview(value)));
      }
      return;
    }
    if (same_uuid(uuid, k_battery_level)) {
      if (value.empty()) return;
      {
        // The inner scope frees state_mutex before the event is delivered, so a sink may call
        // battery() from inside its handler.
        std::lock_guard lock(state_mutex);
        battery_level = value[0];
      }
      deliver_event(BatteryEvent{value[0]});
      return;
    }
    // The byte's meaning is not known here, so any non-zero first byte becomes a Tap: 3 gives Tap,
    // not Long, and 0 gives no event.
    if (candidate && !value.empty() && value[0] != 0) {
      log::info(k_target, fmt::format("button-service notify {} hex={} → synthetic tap", lower(std::string(uuid)),
                                      hex_preview(value)));
      deliver_event(ButtonEvent{ButtonAction::Tap});
    }
  }

  void start_notify_pump(const std::shared_ptr<platform::BleDevice>& device, std::uint64_t generation) {
    auto self = shared_from_this();
    auto frames = std::make_shared<std::uint64_t>(0);
    // Shared by the value callback and the end callback, so the end of the pump is logged once,
    // whichever of them notices it first.
    auto ended = std::make_shared<std::atomic<bool>>(false);
    auto opened = device->open_notifications(
        [self, generation, frames, ended](platform::BleNotification n) {
          if (ended->load()) return;
          if (self->connection_generation.load() != generation) {
            if (!ended->exchange(true)) log::info(k_target, fmt::format("notify pump ended (gen={})", generation));
            return;
          }
          if (same_uuid(n.uuid, k_audio_data)) {
            // One log line per 200 frames: at 200, 400 and so on. It reads the frame's size, so it
            // must stay ahead of the move into AudioEvent.
            if (++*frames % 200 == 0) {
              log::info(k_target, fmt::format("audio: {} frames received (last size={})", *frames, n.value.size()));
            }
            AudioCodec c = AudioCodec::Pcm8;
            {
              std::lock_guard lock(self->state_mutex);
              // Until a codec byte has been recognised, frames are labelled Pcm8.
              c = self->codec.value_or(AudioCodec::Pcm8);
            }
            self->deliver_event(AudioEvent{std::move(n.value), c});
            return;
          }
          self->decode_characteristic_value(n.uuid, n.value);
        },
        [generation, ended] {
          if (!ended->exchange(true)) log::info(k_target, fmt::format("notify pump ended (gen={})", generation));
        });
    if (!opened) log::error(k_target, fmt::format("notifications stream: {}", opened.error()));
  }

  void schedule_keepalive(std::shared_ptr<platform::BleDevice> device, std::uint64_t generation,
                          platform::BleCharacteristic battery) {
    if (!tasks.after) return;
    // A weak pointer, so a pending timer does not keep the link's state alive for another round.
    std::weak_ptr<Impl> weak = shared_from_this();
    tasks.after(k_keepalive, [weak, device, generation, battery] {
      auto self = weak.lock();
      // After a disconnect or a newer connection the chain ends here without an event; whoever
      // raised the generation is responsible for reporting the change.
      if (!self || self->connection_generation.load() != generation) return;
      auto connected = device->is_connected();
      // An error from is_connected counts as a lost connection. A failed battery read on a
      // connected device does not: it is logged and the chain goes on.
      if (connected && *connected) {
        if (auto value = device->read(battery); !value) {
          log::warn(k_target, fmt::format("keepalive read failed: {}", value.error()));
        } else {
          self->decode_characteristic_value(battery.uuid, *value);
        }
        // The timer fires once, so each round arms the next, 2 s after its read has finished. On a
        // lost connection it is not armed again; a successful reconnect starts a new chain.
        self->schedule_keepalive(device, generation, battery);
        return;
      }
      log::info(k_target, "CB: disconnected (keepalive)");
      self->deliver_event(DisconnectedEvent{});
      self->schedule_auto_reconnect();
    });
  }

  std::expected<void, platform::PlatformError> reconnect_paired() {
    // Read afresh on each attempt: a disconnect during the 3 s reconnect delay deletes the file,
    // and the attempt then ends here as a success with nothing to do.
    const Pairing pairing = load_pairing(pairing_path);
    if (!pairing.id) {
      log::info(k_target, "reconnect: no paired peripheral");
      return {};
    }
    auto adapter = find_adapter();
    if (!adapter) return std::unexpected(adapter.error());
    auto known = (*adapter)->known_devices();
    if (!known) return std::unexpected(unavailable(fmt::format("peripherals: {}", known.error())));
    for (const auto& device : *known) {
      if (device->id() == *pairing.id) {
        log::info(k_target, fmt::format("reconnect: connecting to {}", *pairing.id));
        return connect_and_subscribe(device);
      }
    }
    log::info(k_target, "reconnect: paired peripheral unknown; scanning");
    // Only the paired device itself is connected again: another device
    // found by the scan (even one with the same name) is left alone.
    return start_scan(*pairing.id);
  }

  // Makes one attempt. An error returned by reconnect_paired is logged without another try, but if
  // it falls back to a scan and the connection then fails, on_discovered schedules the next one.
  void schedule_auto_reconnect() {
    if (!tasks.after) return;
    std::weak_ptr<Impl> weak = shared_from_this();
    tasks.after(k_reconnect_delay, [weak] {
      auto self = weak.lock();
      if (!self) return;
      if (auto done = self->reconnect_paired(); !done) {
        log::error(k_target, fmt::format("auto-reconnect failed: {}", done.error().to_string()));
      }
    });
  }
};

OmiBleLink::OmiBleLink(std::shared_ptr<platform::BleCentral> central, LinkTasks tasks, std::filesystem::path pairing_path)
    : impl_(std::make_shared<Impl>()) {
  impl_->central = std::move(central);
  impl_->tasks = std::move(tasks);
  impl_->pairing_path = std::move(pairing_path);
}

OmiBleLink::~OmiBleLink() {
  // Tasks still pending find no link and end.
  ++impl_->connection_generation;
  ++impl_->scan_generation;
}

std::expected<void, platform::PlatformError> OmiBleLink::scan(DiscoveryCallback callback) {
  {
    // The callback is stored before the task is spawned, because an inline or fast task may
    // discover a device before scan returns.
    std::lock_guard lock(impl_->discovery_mutex);
    impl_->discovery_callback = std::move(callback);
  }
  impl_->spawn([impl = impl_] {
    if (auto started = impl->start_scan(std::nullopt); !started) {
      log::error(k_target, fmt::format("scan failed: {}", started.error().to_string()));
    }
  });
  return {};
}

std::expected<void, platform::PlatformError> OmiBleLink::stop_scan() {
  impl_->spawn([impl = impl_] {
    // Raised before the adapter is told to stop, so an id reported in between is already out of
    // date and is ignored.
    ++impl->scan_generation;
    if (auto adapter = impl->find_adapter()) (void)(*adapter)->stop_scan();
    std::lock_guard lock(impl->discovery_mutex);
    impl->discovery_callback = nullptr;
  });
  return {};
}

std::expected<void, platform::PlatformError> OmiBleLink::connect(std::string id) {
  impl_->spawn([impl = impl_, id = std::move(id)] {
    auto adapter = impl->find_adapter();
    if (!adapter) {
      log::error(k_target, fmt::format("connect: adapter: {}", adapter.error().to_string()));
      return;
    }
    auto known = (*adapter)->known_devices();
    // A failed listing is treated as an empty one and ends in the "not found" message. No scan is
    // started for an unknown id.
    std::vector<std::shared_ptr<platform::BleDevice>> devices = known ? *known : decltype(devices){};
    for (const auto& device : devices) {
      if (device->id() != id) continue;
      (void)(*adapter)->stop_scan();
      if (auto connected = impl->connect_and_subscribe(device); !connected) {
        log::error(k_target, fmt::format("connect failed: {}", connected.error().to_string()));
      }
      return;
    }
    log::error(k_target, fmt::format("connect: peripheral {} not found", id));
  });
  return {};
}

std::expected<void, platform::PlatformError> OmiBleLink::disconnect() {
  impl_->spawn([impl = impl_] {
    // Must come before the device is disconnected: otherwise the keepalive could take this for a
    // lost connection, send a second DisconnectedEvent and schedule a reconnect.
    ++impl->connection_generation;
    std::shared_ptr<platform::BleDevice> device;
    {
      std::lock_guard lock(impl->state_mutex);
      // Taken out under the lock but disconnected after it is released, so state_mutex is not held
      // during the device call.
      device = std::exchange(impl->peripheral, nullptr);
      impl->battery_char.reset();
      impl->battery_level.reset();
      impl->codec.reset();
    }
    if (device) (void)device->disconnect();
    forget_pairing(impl->pairing_path);
    // Sent even when no device was connected.
    impl->deliver_event(DisconnectedEvent{});
  });
  return {};
}

std::expected<void, platform::PlatformError> OmiBleLink::set_event_sink(EventSink sink) {
  std::lock_guard lock(impl_->sink_mutex);
  impl_->event_sink = std::move(sink);
  return {};
}

std::optional<std::uint8_t> OmiBleLink::battery() {
  // try_to_lock keeps the caller from waiting. The nullopt for a busy lock looks the same as the
  // one for a level not yet read.
  std::unique_lock lock(impl_->state_mutex, std::try_to_lock);
  if (!lock.owns_lock()) return std::nullopt;
  return impl_->battery_level;
}

std::optional<DiscoveredPeripheral> OmiBleLink::paired() {
  const Pairing pairing = load_pairing(impl_->pairing_path);
  if (!pairing.id) return std::nullopt;
  // Comes from the pairing file, so it says nothing about a live connection and has no signal
  // strength.
  return DiscoveredPeripheral{*pairing.id, pairing.name, std::nullopt};
}

std::expected<std::size_t, std::string> OmiBleLink::adapter_count() {
  // No central counts as zero adapters, which classify_adapter_state turns into "poweredOff".
  if (!impl_->central) return 0;
  auto adapters = impl_->central->adapters();
  if (!adapters) return std::unexpected(adapters.error());
  return adapters->size();
}

void OmiBleLink::startup_reconnect() {
  if (!load_pairing(impl_->pairing_path).id) return;
  impl_->spawn([impl = impl_] { (void)impl->reconnect_paired(); });
}

}  // namespace tallowmere::wearable
