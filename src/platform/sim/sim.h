// Simulated platform objects for tests and headless runs. Each can be
// scripted; what a user would see is reported through a SimReport sink as
// one JSON object ({"sim": "<kind>", ...}).
#pragma once

#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "app/app_state.h"
#include "platform/launcher.h"
#include "platform/sim/text_sim.h"
#include "util/json.h"

namespace tallowmere::platform::sim {


// The microphone's answers: a capture device present or not, and whether its
// input format can be read (else the reason given).
struct MicrophoneScript {
  bool has_capture_device = true;
  std::optional<std::string> format_error;  // set: request fails with it
};

class SimMicrophone final : public MicrophoneBackend {
 public:
  explicit SimMicrophone(MicrophoneScript script = {}) : script_(std::move(script)) {}
  void set_script(MicrophoneScript script);
  PermissionState microphone_status() override;
  std::expected<PermissionState, PlatformError> request_microphone_access() override;
  PermissionState notification_status() override { return PermissionState::Granted; }
  PermissionState input_monitoring_status() override { return PermissionState::Granted; }

 private:
  std::mutex mutex_;
  MicrophoneScript script_;
};

// Records every target and reports {"sim": "open", "url": target}; a
// scripted failure code makes the next opens fail.
class SimLauncher final : public Launcher {
 public:
  explicit SimLauncher(SimReport report = {}) : report_(std::move(report)) {}
  std::expected<void, LaunchError> open(std::string_view target) override;
  void fail_with(std::optional<int> code);
  std::vector<std::string> opened() const;

 private:
  mutable std::mutex mutex_;
  SimReport report_;
  std::optional<int> fail_code_;
  std::vector<std::string> opened_;
};

// The eight objects of AppState, simulated.
app::PlatformObjects make_platform(SimReport report = {});

}  // namespace tallowmere::platform::sim
