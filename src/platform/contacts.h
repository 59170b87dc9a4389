// The operating system's contact store. Import comes with the contacts
// subsystem; this is the object AppState owns from start-up.
#pragma once

#include <expected>

#include "platform/error.h"
#include "platform/permission.h"

namespace tallowmere::platform {

class ContactsBackend {
 public:
  virtual ~ContactsBackend() = default;

  virtual PermissionState authorization_status() = 0;
  virtual std::expected<PermissionState, PlatformError> request_access() = 0;
};

}  // namespace tallowmere::platform
