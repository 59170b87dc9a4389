// Simulated platform objects: each does what its real twin would, against
// in-memory state that tests and the headless driver can script.
#include <atomic>
#include <mutex>

#include "platform/sim/sim.h"
#include "platform/audio_stream_capture.h"
#include "platform/sim/audio_sim.h"
#include "platform/sim/hotkey_sim.h"
#include "shell/shell.h"
#include "util/clock.h"
#include "util/fs.h"

namespace tallowmere::platform::sim {

void SimMicrophone::set_script(MicrophoneScript script) {
  std::lock_guard lock(mutex_);
  script_ = std::move(script);
}

PermissionState SimMicrophone::microphone_status() {
  std::lock_guard lock(mutex_);
  return script_.has_capture_device ? PermissionState::NotDetermined : PermissionState::Denied;
}

std::expected<PermissionState, PlatformError> SimMicrophone::request_microphone_access() {
  std::lock_guard lock(mutex_);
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
    if (fail_code_) return std::unexpected(LaunchError{*fail_code_, "scripted failure"});
    opened_.emplace_back(target);
    report = report_;
  }
  if (report) report(json::Json{{"sim", "open"}, {"url", std::string(target)}});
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

void SimText::set_script(TextScript script) {
  std::lock_guard lock(mutex_);
  script_ = std::move(script);
}

std::vector<std::string> SimText::inserted() const {
  std::lock_guard lock(mutex_);
  return inserted_;
}

int SimText::classify_focused_field() {
  std::lock_guard lock(mutex_);
  return script_.field_class;
}

std::expected<InsertStrategy, PlatformError> SimText::insert_text_native(std::string_view text) {
  std::lock_guard lock(mutex_);
  if (text.empty()) return InsertStrategy::SendInput;
  if (script_.field_class == k_field_secure) {
    return std::unexpected(PlatformError::permission_denied("focused field is secure; refusing to insert"));
  }
  inserted_.emplace_back(text);
  return script_.field_class == k_field_editable ? script_.editable_strategy : InsertStrategy::SendInput;
}

std::optional<std::string> SimText::frontmost_app_info() {
  std::lock_guard lock(mutex_);
  return script_.frontmost_app;
}

bool SimText::revise_last_insertion(std::string_view previous, std::string_view replacement) {
  std::lock_guard lock(mutex_);
  if (inserted_.empty() || inserted_.back() != previous) return false;
  inserted_.back() = std::string(replacement);
  return true;
}

namespace {

class SimOverlay final : public OverlayBackend {
 public:
  void init(shell::Shell& shell) override {
    shell::Shell* expected = nullptr;
    shell_.compare_exchange_strong(expected, &shell);
  }
  std::expected<void, PlatformError> set_hud_click_through(bool click_through) override {
    auto* shell = shell_.load();
    if (shell == nullptr) return std::unexpected(PlatformError::os("overlay app handle not initialised"));
    if (auto r = shell->set_click_through(shell::k_hud_window, click_through); !r) {
      return std::unexpected(PlatformError::os(r.error()));
    }
    return {};
  }
  std::expected<void, PlatformError> hide_hud_overlay() override {
    auto* shell = shell_.load();
    if (shell == nullptr) return std::unexpected(PlatformError::os("overlay app handle not initialised"));
    if (auto r = shell->hide_window(shell::k_hud_window); !r) return std::unexpected(PlatformError::os(r.error()));
    return {};
  }

 private:
  std::atomic<shell::Shell*> shell_{nullptr};
};

class SimBle final : public BleBackend {
 public:
  std::expected<void, std::string> set_event_sink(EventSink sink) override {
    std::lock_guard lock(mutex_);
    sink_ = std::move(sink);
    return {};
  }
  bool connected() const override { return false; }

 private:
  std::mutex mutex_;
  EventSink sink_;
};

class SimContacts final : public ContactsBackend {
 public:
  PermissionState authorization_status() override { return PermissionState::NotDetermined; }
  std::expected<PermissionState, PlatformError> request_access() override { return PermissionState::Granted; }
};

}  // namespace

app::PlatformObjects make_platform(SimReport) {
  app::PlatformObjects objects;
  objects.hotkey_backend = make_sim_hotkey_backend();
  objects.text_backend = std::make_unique<SimText>();
  objects.overlay_backend = std::make_unique<SimOverlay>();
  // The real capture code over the simulated microphone, which plays a WAV
  // file in real time (silence when none is set).
  objects.audio_capture = std::make_unique<StreamCapture>(
      std::make_shared<SimAudioInputLayer>(system_clock()),
      []() -> std::expected<std::filesystem::path, std::string> { return fs::private_temp_dir(); }, system_clock());
  objects.ble_backend = std::make_unique<SimBle>();
  objects.contacts_backend = std::make_unique<SimContacts>();
  objects.microphone_backend = std::make_unique<SimMicrophone>();
  return objects;
}

}  // namespace tallowmere::platform::sim
