// What the program knows of the wearable's GATT profile, and the events the
// Bluetooth LE link hands to the rest of the program.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

namespace tallowmere::wearable {

// UUIDs in hyphenated lower case; compare with same_uuid.
inline constexpr std::string_view k_audio_service = "19b10000-e8f2-537e-4f6c-d104768a1214";
inline constexpr std::string_view k_audio_data = "19b10001-e8f2-537e-4f6c-d104768a1214";
inline constexpr std::string_view k_codec = "19b10002-e8f2-537e-4f6c-d104768a1214";
inline constexpr std::string_view k_button_service = "23ba7924-0000-1000-7450-346eac492e92";
inline constexpr std::string_view k_button = "23ba7925-0000-1000-7450-346eac492e92";
inline constexpr std::string_view k_battery_level = "00002a19-0000-1000-8000-00805f9b34fb";
// The Notify bit of the characteristic properties.
inline constexpr std::uint32_t k_property_notify = 0x10;

// UUID texts name the same UUID (ASCII case ignored).
bool same_uuid(std::string_view a, std::string_view b);

enum class AudioCodec : std::uint8_t { Pcm8 = 1, Opus = 20, OpusFs320 = 21 };
std::optional<AudioCodec> codec_from_byte(std::uint8_t byte);
std::string_view to_string(AudioCodec codec);  // "Pcm8", "Opus", "OpusFs320"

enum class ButtonAction : std::uint8_t { Tap = 0, DoubleTap = 1, Long = 2, Press = 3, Release = 4 };
// The first byte of a button value: 1 Tap ... 5 Release.
std::optional<ButtonAction> button_from_byte(std::uint8_t byte);
std::string_view to_string(ButtonAction action);     // "Tap", "DoubleTap", ...
std::string_view ui_name(ButtonAction action);       // "tap", "doubleTap", ...

struct ButtonEvent {
  ButtonAction action;
  bool operator==(const ButtonEvent&) const = default;
};
struct AudioEvent {
  std::vector<std::uint8_t> frame;
  AudioCodec codec = AudioCodec::Pcm8;
  bool operator==(const AudioEvent&) const = default;
};
struct BatteryEvent {
  std::uint8_t level = 0;
  bool operator==(const BatteryEvent&) const = default;
};
struct ConnectedEvent {
  std::optional<std::string> name;
  bool operator==(const ConnectedEvent&) const = default;
};
struct DisconnectedEvent {
  bool operator==(const DisconnectedEvent&) const = default;
};
using BleEvent = std::variant<ButtonEvent, AudioEvent, BatteryEvent, ConnectedEvent, DisconnectedEvent>;

// The first 16 bytes as lower-case hex, then "…(N)" with the full length
// when there are more.
std::string hex_preview(std::span<const std::uint8_t> bytes);

}  // namespace tallowmere::wearable
