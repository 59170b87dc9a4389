// The answer to a permission question.
#pragma once

#include <cstdint>
#include <string_view>

namespace tallowmere::platform {

enum class PermissionState : std::uint8_t { Granted, Denied, NotDetermined };

// "granted", "denied", "notDetermined": the texts the UI receives.
constexpr std::string_view to_string(PermissionState state) {
  switch (state) {
    case PermissionState::Granted: return "granted";
    case PermissionState::Denied: return "denied";
    case PermissionState::NotDetermined: break;
  }
  return "notDetermined";
}

}  // namespace tallowmere::platform
