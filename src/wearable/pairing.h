// The wearable the program connects to by itself: one small JSON file,
// "tallowmere-omi-pairing.json", written at every successful connection and
// deleted when the user disconnects.
#pragma once

#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace tallowmere::wearable {

inline constexpr std::string_view k_pairing_file = "tallowmere-omi-pairing.json";

// A pairing without an id counts as no pairing.
struct Pairing {
  std::optional<std::string> id;
  std::optional<std::string> name;
  bool operator==(const Pairing&) const = default;
};

// {"id": string|null, "name": string|null} (missing keys are null, other
// keys ignored) or [id, name]; whitespace around the value is allowed,
// anything else is an error.
std::expected<Pairing, std::string> deserialize_pairing(std::string_view text);
// Compact {"id":…,"name":…}.
std::string serialize_pairing(const Pairing& pairing);

// <data folder>/omi/tallowmere-omi-pairing.json; empty when there is no
// data folder.
std::filesystem::path pairing_file_path();
// The file's pairing, or an empty one when it is missing or unreadable.
Pairing load_pairing(const std::filesystem::path& path);
Pairing load_pairing();
// Written atomically; a failure is logged and the old file stays.
void persist_pairing(const std::filesystem::path& path, const Pairing& pairing);
void forget_pairing(const std::filesystem::path& path);

// Moves a pairing an older build left in the temporary folder (`legacy`)
// to `current`. The legacy file is read only when it is a regular file of
// this user, opened without following a link; every failure leaves things
// as they were, and a legacy pairing without an id is deleted.
void migrate_legacy_pairing(const std::filesystem::path& legacy, const std::filesystem::path& current);

}  // namespace tallowmere::wearable
