/*
 * Turns raw bytes from the wearable into the program's codec and button types, and those types
 * into text for the log and the UI. The functions share no state, and a byte outside the known map
 * gives nullopt rather than a nearest match.
 */
#include "wearable/gatt.h"

#include <fmt/format.h>

namespace tallowmere::wearable {

bool same_uuid(std::string_view a, std::string_view b) {
  // The length check also keeps b[i] in range in the loop below.
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    auto lower = [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; };
    if (lower(a[i]) != lower(b[i])) return false;
  }
  return true;
}

std::optional<AudioCodec> codec_from_byte(std::uint8_t byte) {
  switch (byte) {
    case 1: return AudioCodec::Pcm8;
    case 20: return AudioCodec::Opus;
    case 21: return AudioCodec::OpusFs320;
    default: return std::nullopt;
  }
}

std::string_view to_string(AudioCodec codec) {
  switch (codec) {
    case AudioCodec::Pcm8: return "Pcm8";
    case AudioCodec::Opus: return "Opus";
    case AudioCodec::OpusFs320: break;
  }
  return "OpusFs320";
}

std::optional<ButtonAction> button_from_byte(std::uint8_t byte) {
  // The device counts from 1 and the enum from 0: byte 1 becomes Tap, byte 5 becomes 4, Release.
  // Without the range check, byte 0 would wrap to 255, which names no action.
  if (byte < 1 || byte > 5) return std::nullopt;
  return static_cast<ButtonAction>(byte - 1);
}

std::string_view to_string(ButtonAction action) {
  switch (action) {
    case ButtonAction::Tap: return "Tap";
    case ButtonAction::DoubleTap: return "DoubleTap";
    case ButtonAction::Long: return "Long";
    case ButtonAction::Press: return "Press";
    case ButtonAction::Release: break;
  }
  return "Release";
}

std::string_view ui_name(ButtonAction action) {
  switch (action) {
    case ButtonAction::Tap: return "tap";
    case ButtonAction::DoubleTap: return "doubleTap";
    case ButtonAction::Long: return "long";
    case ButtonAction::Press: return "press";
    case ButtonAction::Release: break;
  }
  return "release";
}

std::string hex_preview(std::span<const std::uint8_t> bytes) {
  std::string out;
  // 16 bytes give 32 digits and no suffix; 20 bytes give the same 32 digits and "…(20)".
  const std::size_t shown = std::min<std::size_t>(bytes.size(), 16);
  for (std::size_t i = 0; i < shown; ++i) out += fmt::format("{:02x}", bytes[i]);
  if (bytes.size() > 16) out += fmt::format("\u2026({})", bytes.size());
  return out;
}

}  // namespace tallowmere::wearable
