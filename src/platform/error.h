// The error of every platform object (secret store, audio, Bluetooth,
// contacts, keyboard hook, text insertion). Commands reject with its text.
#pragma once

#include <cstdint>
#include <string>
#include <utility>

#include <fmt/format.h>

namespace tallowmere::platform {

struct PlatformError {
  enum class Kind : std::uint8_t { PermissionDenied = 0, DeviceUnavailable = 1, Unsupported = 2, Os = 3 };
  Kind kind = Kind::Os;
  std::string text;

  static PlatformError permission_denied(std::string t) { return {Kind::PermissionDenied, std::move(t)}; }
  static PlatformError device_unavailable(std::string t) { return {Kind::DeviceUnavailable, std::move(t)}; }
  static PlatformError unsupported(std::string t) { return {Kind::Unsupported, std::move(t)}; }
  static PlatformError os(std::string t) { return {Kind::Os, std::move(t)}; }

  // "permission denied: …", "device unavailable: …",
  // "not supported on this platform: …", "os error: …".
  std::string to_string() const {
    switch (kind) {
      case Kind::PermissionDenied: return fmt::format("permission denied: {}", text);
      case Kind::DeviceUnavailable: return fmt::format("device unavailable: {}", text);
      case Kind::Unsupported: return fmt::format("not supported on this platform: {}", text);
      case Kind::Os: break;
    }
    return fmt::format("os error: {}", text);
  }

  bool operator==(const PlatformError&) const = default;
};

}  // namespace tallowmere::platform
