// The Bluetooth LE link to the wearable. Scanning, connection and the audio
// stream come with the wearable subsystem; this is the object AppState owns
// from start-up.
#pragma once

#include <expected>
#include <functional>
#include <string>

#include "util/json.h"

namespace tallowmere::platform {

// One event of the wearable link: a kind ("button", "audio", "battery",
// "connection", ...) and its JSON details. Audio frames carry their bytes.
struct BleEvent {
  std::string kind;
  json::Json details;
  std::string audio;  // raw frame bytes for kind "audio"
};

class BleBackend {
 public:
  using EventSink = std::function<void(const BleEvent&)>;

  virtual ~BleBackend() = default;

  // Fails while no device is known; the caller logs it and goes on.
  virtual std::expected<void, std::string> set_event_sink(EventSink sink) = 0;
  virtual bool connected() const = 0;
};

}  // namespace tallowmere::platform
