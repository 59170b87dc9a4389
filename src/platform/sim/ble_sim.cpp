/*
 * Simulates Bluetooth LE wearables that report a battery level, a button and Opus audio. Input
 * lines go through handle_ble_line to the central, which owns the devices by id and passes each
 * action to the one named. The code under test reaches the same devices through the adapter: it
 * scans, connects, subscribes and then opens the notification stream. A device queues whatever it
 * sends, and its worker thread makes the callbacks in order. Audio comes from a second thread that
 * encodes a WAV file in advance and releases one packet every 20 ms.
 */
#include "platform/sim/ble_sim.h"

#include <fmt/format.h>
#include <opus.h>

#include <algorithm>
#include <atomic>

#include <chrono>
#include <condition_variable>
#include <deque>
#include <thread>

#include "platform/audio_wav.h"

namespace tallowmere::platform::sim {

namespace {

constexpr std::string_view k_audio_service = "19b10000-e8f2-537e-4f6c-d104768a1214";
constexpr std::string_view k_audio_data = "19b10001-e8f2-537e-4f6c-d104768a1214";
constexpr std::string_view k_codec = "19b10002-e8f2-537e-4f6c-d104768a1214";
constexpr std::string_view k_button_service = "23ba7924-0000-1000-7450-346eac492e92";
constexpr std::string_view k_button = "23ba7925-0000-1000-7450-346eac492e92";
constexpr std::string_view k_battery_service = "0000180f-0000-1000-8000-00805f9b34fb";
constexpr std::string_view k_battery_level = "00002a19-0000-1000-8000-00805f9b34fb";
constexpr std::uint8_t k_codec_opus = 20;
// Bytes of one notification's payload after the 3-byte header.
constexpr std::size_t k_fragment = 160;

}  // namespace

// mutex_ guards the queue, the connection state, the subscriptions and the callbacks. Other
// threads only add to the queue; the worker alone calls on_item_ and on_end_, so a subscriber
// never gets two callbacks from one device at once.
class SimBleDevice final : public BleDevice {
 public:
  SimBleDevice(std::string id, std::optional<std::string> name, std::uint8_t battery)
      : id_(std::move(id)), name_(std::move(name)), battery_(battery) {
    worker_ = std::thread([this] { run(); });
  }
  // Items still queued are discarded, including a pending end callback. The streamer sees
  // stopping_ after its current sleep, so the second join waits for about one packet at most.
  ~SimBleDevice() override {
    {
      std::lock_guard lock(mutex_);
      stopping_ = true;
    }
    wake_.notify_all();
    worker_.join();
    if (streamer_.joinable()) streamer_.join();
  }

  std::string id() const override { return id_; }
  std::expected<void, std::string> connect() override {
    std::lock_guard lock(mutex_);
    connected_ = true;
    return {};
  }
  std::expected<void, std::string> discover_services() override {
    std::lock_guard lock(mutex_);
    if (!connected_) return std::unexpected("not connected");
    return {};
  }
  std::optional<BleAdvertisement> properties() override { return BleAdvertisement{name_, std::int16_t{-58}}; }
  std::vector<BleCharacteristic> characteristics() override {
    return {
        {std::string(k_battery_level), std::string(k_battery_service), 0x12},
        {std::string(k_audio_data), std::string(k_audio_service), 0x10},
        {std::string(k_codec), std::string(k_audio_service), 0x02},
        {std::string(k_button), std::string(k_button_service), 0x12},
    };
  }
  std::expected<std::vector<std::uint8_t>, std::string> read(const BleCharacteristic& c) override {
    std::lock_guard lock(mutex_);
    if (!connected_) return std::unexpected("not connected");
    if (c.uuid == k_codec) return std::vector<std::uint8_t>{k_codec_opus};
    if (c.uuid == k_battery_level) return std::vector<std::uint8_t>{battery_};
    return std::unexpected("not readable");
  }
  // Subscribe before open_notifications: only that call sends the header-only audio frame, and it
  // looks at the subscriptions made so far. A repeated subscription leaves a duplicate entry but
  // does not double the deliveries.
  std::expected<void, std::string> subscribe(const BleCharacteristic& c) override {
    std::lock_guard lock(mutex_);
    if (!connected_) return std::unexpected("not connected");
    subscribed_.push_back(c.uuid);
    return {};
  }
  std::expected<void, std::string> open_notifications(std::function<void(BleNotification)> on_item,
                                                      std::function<void()> on_end) override {
    std::lock_guard lock(mutex_);
    if (!connected_) return std::unexpected("not connected");
    // A new stream ends the one before it.
    if (on_end_) queue_.push_back({std::nullopt, std::move(on_end_)});
    on_item_ = std::move(on_item);
    on_end_ = std::move(on_end);
    // A wearable streams from the moment its audio is subscribed, so the
    // codec of its frames is known before anyone presses the button: a
    // header-only frame (no payload) goes out at once.
    if (std::find(subscribed_.begin(), subscribed_.end(), k_audio_data) != subscribed_.end()) {
      queue_.push_back({BleNotification{std::string(k_audio_data), {0, 0, 0}}, nullptr});
    }
    wake_.notify_all();
    return {};
  }
  std::expected<bool, std::string> is_connected() override {
    std::lock_guard lock(mutex_);
    return connected_;
  }
  std::expected<void, std::string> disconnect() override {
    drop();
    return {};
  }

  // Values are dropped silently unless the device is connected, a stream is open and this
  // characteristic is subscribed, so nothing is saved up for a later subscriber.
  void notify(std::string_view uuid, std::vector<std::uint8_t> value) {
    std::lock_guard lock(mutex_);
    if (!connected_ || !on_item_ || std::find(subscribed_.begin(), subscribed_.end(), uuid) == subscribed_.end()) return;
    queue_.push_back({BleNotification{std::string(uuid), std::move(value)}, nullptr});
    wake_.notify_all();
  }
  // Serves both a requested disconnect and a simulated loss of the link. Subscriptions are
  // cleared, so a client that reconnects must subscribe and open its notifications again.
  void drop() {
    std::lock_guard lock(mutex_);
    connected_ = false;
    subscribed_.clear();
    on_item_ = nullptr;
    if (on_end_) queue_.push_back({std::nullopt, std::move(on_end_)});
    // A moved-from std::function has an unspecified value; the explicit null keeps a second drop
    // from queueing another end.
    on_end_ = nullptr;
    wake_.notify_all();
  }

  // Returns once the file is encoded and the thread has started, not when playback ends. Only 16
  // kHz mono is accepted because the encoder is set up for that and nothing here resamples.
  std::expected<void, std::string> stream(const std::filesystem::path& wav) {
    auto audio = read_wav(wav);
    if (!audio) return std::unexpected(audio.error());
    if (audio->info.sample_rate != 16000 || audio->info.channels != 1) {
      return std::unexpected("the WAV must be 16 kHz mono");
    }
    // Waits for the previous file to finish. Only then is next_packet_id_ read, so the ids carry
    // on from where that file stopped.
    if (streamer_.joinable()) streamer_.join();
    streamer_ = std::thread([this, packets = opus_notifications(audio->samples, next_packet_id_)] {
      auto due = std::chrono::steady_clock::now();
      for (const auto& packet : packets) {
        for (const auto& note : packet) notify(k_audio_data, note);
        ++next_packet_id_;
        // One packet holds 320 samples, which is 20 ms at 16 kHz. Adding to a fixed start time
        // keeps the time spent in notify from slowing the stream.
        due += std::chrono::milliseconds(20);
        std::this_thread::sleep_until(due);
        {
          std::lock_guard lock(mutex_);
          // Checked after each packet, so a drop ends the stream early instead of playing the rest
          // to nobody.
          if (stopping_ || !connected_) break;
        }
      }
    });
    return {};
  }

 private:
  // Holds either a notification or an end callback; the worker calls whichever is set.
  struct Item {
    std::optional<BleNotification> notification;
    std::function<void()> end;
  };

  void run() {
    std::unique_lock lock(mutex_);
    for (;;) {
      wake_.wait(lock, [this] { return stopping_ || !queue_.empty(); });
      if (stopping_) return;
      Item item = std::move(queue_.front());
      queue_.pop_front();
      // The handler is read at delivery, not when the item was queued, so a notification is
      // discarded if drop has cleared on_item_ by then.
      auto on_item = on_item_;
      // The callbacks run unlocked so that they can call back into the device, for example to
      // disconnect, without deadlocking on mutex_.
      lock.unlock();
      if (item.notification && on_item) on_item(std::move(*item.notification));
      if (item.end) item.end();
      lock.lock();
    }
  }

  const std::string id_;
  const std::optional<std::string> name_;
  const std::uint8_t battery_;
  std::mutex mutex_;
  std::condition_variable wake_;
  std::deque<Item> queue_;
  bool stopping_ = false;
  bool connected_ = false;
  std::vector<std::string> subscribed_;
  std::function<void(BleNotification)> on_item_;
  std::function<void()> on_end_;
  // Starts at 1 because the header-only frame sent by open_notifications uses id 0. The streamer
  // thread advances it once per packet, not once per notification.
  std::atomic<std::uint16_t> next_packet_id_{1};
  std::thread worker_;
  std::thread streamer_;
};

namespace {

class SimAdapter final : public BleAdapter {
 public:
  explicit SimAdapter(std::shared_ptr<SimBleCentral> central) : central_(std::move(central)) {}
  // The list of strings is ignored: every device of the central is reported, whatever was asked
  // for.
  std::expected<void, std::string> start_scan(std::vector<std::string>, std::function<void(std::string)> on_discovered) override {
    return central_->start_scan(std::move(on_discovered));
  }
  std::expected<void, std::string> stop_scan() override {
    central_->stop_scan();
    return {};
  }
  std::expected<std::shared_ptr<BleDevice>, std::string> device(std::string_view id) override {
    auto d = central_->find(id);
    if (!d) return std::unexpected(fmt::format("no device {}", id));
    return d;
  }
  std::expected<std::vector<std::shared_ptr<BleDevice>>, std::string> known_devices() override {
    std::vector<std::shared_ptr<BleDevice>> out;
    // Copied one by one, because a vector of SimBleDevice pointers does not convert to a vector of
    // BleDevice pointers.
    for (auto& d : central_->devices()) out.push_back(d);
    return out;
  }

 private:
  std::shared_ptr<SimBleCentral> central_;
};

}  // namespace

SimBleCentral::SimBleCentral() = default;
SimBleCentral::~SimBleCentral() = default;

// Adding an id that already exists keeps the old device with its name, battery and connection, but
// still reports it to a running scan.
void SimBleCentral::add_device(const std::string& id, std::optional<std::string> name, std::uint8_t battery) {
  std::function<void(std::string)> report;
  {
    std::lock_guard lock(mutex_);
    if (!devices_.contains(id)) devices_.emplace(id, std::make_shared<SimBleDevice>(id, std::move(name), battery));
    report = on_discovered_;
  }
  // Called after the lock is released, so the callback can look the device up at once; find takes
  // the same mutex.
  if (report) report(id);
}

// Returns one entry per Opus packet, each a list of notifications that share the packet's id. A
// packet of 400 bytes is split into payloads of 160, 160 and 80, each behind a 3-byte header.
std::vector<std::vector<std::vector<std::uint8_t>>> opus_notifications(std::span<const float> samples,
                                                                       std::uint16_t first_id) {
  std::vector<std::vector<std::vector<std::uint8_t>>> packets;
  int error = 0;
  OpusEncoder* encoder = opus_encoder_create(16000, 1, OPUS_APPLICATION_VOIP, &error);
  if (!encoder) return packets;
  std::uint16_t packet_id = first_id;
  std::vector<float> frame(320, 0.0f);
  std::vector<std::uint8_t> packet(1500);
  // One extra packet past the end: the receiver decodes a packet once the
  // next one begins.
  for (std::size_t at = 0; at < samples.size() + 320; at += 320) {
    for (std::size_t i = 0; i < 320; ++i) frame[i] = at + i < samples.size() ? samples[at + i] : 0.0f;
    const int n = opus_encode_float(encoder, frame.data(), 320, packet.data(), static_cast<opus_int32>(packet.size()));
    // An encoding error ends the list early; the packets made so far are still returned.
    if (n <= 0) break;
    auto& notes = packets.emplace_back();
    for (std::size_t off = 0; off < static_cast<std::size_t>(n); off += k_fragment) {
      // The id goes out low byte first: 300 becomes 44, 1. As a 16-bit value it wraps from 65535
      // to 0.
      std::vector<std::uint8_t> note{static_cast<std::uint8_t>(packet_id & 0xff), static_cast<std::uint8_t>(packet_id >> 8), 0};
      const std::size_t len = std::min(k_fragment, static_cast<std::size_t>(n) - off);
      note.insert(note.end(), packet.begin() + static_cast<long>(off), packet.begin() + static_cast<long>(off + len));
      notes.push_back(std::move(note));
    }
    ++packet_id;
  }
  opus_encoder_destroy(encoder);
  return packets;
}

// Succeeds whenever the device exists, even if notify drops the press because nobody is
// subscribed.
std::expected<void, std::string> SimBleCentral::press_button(const std::string& id) {
  auto d = find(id);
  if (!d) return std::unexpected("no such device");
  d->notify(k_button, {1});
  return {};
}

std::expected<void, std::string> SimBleCentral::stream_audio(const std::string& id, const std::filesystem::path& wav) {
  auto d = find(id);
  if (!d) return std::unexpected("no such device");
  return d->stream(wav);
}

std::expected<void, std::string> SimBleCentral::drop(const std::string& id) {
  auto d = find(id);
  if (!d) return std::unexpected("no such device");
  d->drop();
  return {};
}

void SimBleCentral::set_powered_off(bool off) {
  std::lock_guard lock(mutex_);
  powered_off_ = off;
}

void SimBleCentral::set_unauthorized(bool unauthorized) {
  std::lock_guard lock(mutex_);
  unauthorized_ = unauthorized;
}

// The central must already be owned by a shared_ptr, or shared_from_this throws. Missing
// permission is an error and wins over a radio that is off, which is a success with an empty list.
std::expected<std::vector<std::shared_ptr<BleAdapter>>, std::string> SimBleCentral::adapters() {
  std::lock_guard lock(mutex_);
  if (unauthorized_) return std::unexpected("org.bluez.Error.NotAuthorized: access denied");
  if (powered_off_) return std::vector<std::shared_ptr<BleAdapter>>{};
  return std::vector<std::shared_ptr<BleAdapter>>{std::make_shared<SimAdapter>(shared_from_this())};
}

std::expected<void, std::string> SimBleCentral::start_scan(std::function<void(std::string)> on_discovered) {
  std::vector<std::string> present;
  {
    std::lock_guard lock(mutex_);
    // Stored under the same lock as the list of ids is taken, so a device added at this moment is
    // found either in the list or by add_device, and none is missed.
    on_discovered_ = on_discovered;
    for (const auto& [id, d] : devices_) present.push_back(id);
  }
  for (const auto& id : present) on_discovered(id);
  return {};
}

// A report that add_device or start_scan has already copied can still arrive after this returns.
void SimBleCentral::stop_scan() {
  std::lock_guard lock(mutex_);
  on_discovered_ = nullptr;
}

// The returned pointer shares ownership, so the device stays alive while the caller uses it
// without the lock.
std::shared_ptr<SimBleDevice> SimBleCentral::find(std::string_view id) {
  std::lock_guard lock(mutex_);
  auto it = devices_.find(id);
  return it == devices_.end() ? nullptr : it->second;
}

std::vector<std::shared_ptr<SimBleDevice>> SimBleCentral::devices() {
  std::lock_guard lock(mutex_);
  std::vector<std::shared_ptr<SimBleDevice>> out;
  for (const auto& [id, d] : devices_) out.push_back(d);
  return out;
}

bool is_ble_line(std::string_view kind) {
  return kind == "ble" || kind == "ble_button" || kind == "ble_audio" || kind == "ble_drop";
}

// The line must have a string under "sim", since it is read before anything is checked;
// is_ble_line tells which kinds belong here. Errors come back as text and nothing is changed by a
// line that fails these checks.
std::expected<void, std::string> handle_ble_line(SimBleCentral& central, const json::OrderedJson& line) {
  const std::string kind = line["sim"].get<std::string>();
  if (!line.contains("device") || !line["device"].is_string()) return std::unexpected("\"device\" must be a string");
  const std::string id = line["device"].get<std::string>();
  if (kind == "ble") {
    std::optional<std::string> name;
    // A name that is not a string counts as no name rather than as an error.
    if (line.contains("name") && line["name"].is_string()) name = line["name"].get<std::string>();
    std::uint8_t battery = 100;
    if (line.contains("battery")) {
      // Compared at 64 bits before narrowing; otherwise 300 would quietly become 44. Negative and
      // fractional numbers fail the unsigned test.
      if (!line["battery"].is_number_unsigned() || line["battery"].get<std::uint64_t>() > 255) {
        return std::unexpected("\"battery\" must be 0 to 255");
      }
      battery = static_cast<std::uint8_t>(line["battery"].get<std::uint64_t>());
    }
    central.add_device(id, std::move(name), battery);
    return {};
  }
  if (kind == "ble_button") return central.press_button(id);
  if (kind == "ble_drop") return central.drop(id);
  if (kind == "ble_audio") {
    if (!line.contains("wav") || !line["wav"].is_string()) return std::unexpected("\"wav\" must be a path");
    return central.stream_audio(id, line["wav"].get<std::string>());
  }
  return std::unexpected("unknown sim input");
}

}  // namespace tallowmere::platform::sim
