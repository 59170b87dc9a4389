// Simulated platform objects: each does what its real twin would, against
// in-memory state that tests and the headless driver can script.
#include <atomic>
#include <mutex>

#include "platform/sim/sim.h"
#include "platform/sim/ble_sim.h"
#include "platform/audio_stream_capture.h"
#include "platform/sim/audio_sim.h"
#include "platform/sim/contacts_sim.h"
#include "platform/sim/hotkey_sim.h"
#include "util/clock.h"
#include "util/fs.h"

namespace tallowmere::platform::sim {

void SimMicrophone::set_script(MicrophoneScript script) {
  std::lock_guard lock(mutex_);
  script_ = std::move(script);
}

PermissionState SimMicrophone::microphone_status() {
  std::lock_guard lock(mutex_);
  // A present device gives NotDetermined, not Granted, because only a request looks at the input
  // format; a scripted format error does not show here.
  return script_.has_capture_device ? PermissionState::NotDetermined : PermissionState::Denied;
}

std::expected<PermissionState, PlatformError> SimMicrophone::request_microphone_access() {
  std::lock_guard lock(mutex_);
  // A missing device is an answer, not an error. It is checked first, so a format error scripted
  // along with it goes unreported.
  if (!script_.has_capture_device) return PermissionState::Denied;
  if (script_.format_error) {
    return std::unexpected(PlatformError::device_unavailable("default_input_config: " + *script_.format_error));
  }
  return PermissionState::Granted;
}

std::expected<void, LaunchError> SimLauncher::open(std::string_view target) {
  SimReport report;
  {
    std::lock_guard lock(mutex_);
    // Stays in force until fail_with() is given nullopt; a failed open is neither recorded nor
    // reported.
    if (fail_code_) return std::unexpected(LaunchError{*fail_code_, "scripted failure"});
    opened_.emplace_back(target);
    report = report_;
  }
  // The lock is released by now, so the sink may call opened() or fail_with().
  if (report) report(json::OrderedJson{{"sim", "open"}, {"url", std::string(target)}});
  return {};
}

void SimLauncher::fail_with(std::optional<int> code) {
  std::lock_guard lock(mutex_);
  fail_code_ = code;
}

std::vector<std::string> SimLauncher::opened() const {
  std::lock_guard lock(mutex_);
  return opened_;
}

// Of the objects built here, only the text backend is given `report`.
app::PlatformObjects make_platform(SimReport report) {
  app::PlatformObjects objects;
  objects.hotkey_backend = make_sim_hotkey_backend();
  objects.text_backend = std::make_unique<SimText>(report);
  objects.overlay_backend = make_overlay_backend();
  // The real capture code over the simulated microphone, which plays a WAV
  // file in real time (silence when none is set).
  objects.audio_capture = std::make_unique<StreamCapture>(
      std::make_shared<SimAudioInputLayer>(system_clock()),
      []() -> std::expected<std::filesystem::path, std::string> { return fs::private_temp_dir(); }, system_clock());
  // Must be owned by a shared_ptr: the class derives from enable_shared_from_this, and
  // shared_from_this() works only on an object so owned.
  objects.ble_central = std::make_shared<SimBleCentral>();
  objects.contacts_backend = std::make_unique<SimContacts>();
  objects.microphone_backend = std::make_unique<SimMicrophone>();
  return objects;
}

}  // namespace tallowmere::platform::sim
