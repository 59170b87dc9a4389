// Permission answers about the microphone, notifications and input
// monitoring. Carries no state.
#pragma once

#include <expected>

#include "platform/error.h"
#include "platform/permission.h"

namespace tallowmere::platform {

class MicrophoneBackend {
 public:
  virtual ~MicrophoneBackend() = default;

  // Denied when the system has no default capture device, else
  // NotDetermined; never opens the device, so never Granted.
  virtual PermissionState microphone_status() = 0;
  // Denied without a default capture device; Granted when its input format
  // can be read; otherwise device unavailable with the detail
  // "default_input_config: {reason}".
  virtual std::expected<PermissionState, PlatformError> request_microphone_access() = 0;
  virtual PermissionState notification_status() = 0;
  virtual PermissionState input_monitoring_status() = 0;
};

}  // namespace tallowmere::platform
