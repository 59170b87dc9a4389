// The machine's current time zone and the offsets of named zones, from the
// system's time-zone database.
#pragma once

#include <chrono>
#include <optional>
#include <string>
#include <string_view>

namespace tallowmere::platform {

// The current zone as an IANA name ("Europe/Berlin"); none when the system
// does not say.
std::optional<std::string> current_time_zone_name();

// The UTC offset of a zone named exactly so (case matters) at an instant;
// none when the database does not hold the name.
std::optional<std::chrono::seconds> time_zone_offset(std::string_view zone_name,
                                                     std::chrono::system_clock::time_point when);

}  // namespace tallowmere::platform
