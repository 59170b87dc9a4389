// The system's zoneinfo database through the date library built on it.
#include "platform/time_zone.h"

#include <cstdlib>
#include <exception>

#include <date/tz.h>

namespace tallowmere::platform {

std::optional<std::string> current_time_zone_name() {
  // TZ wins over /etc/localtime, as it does for every other program.
  if (const char* tz = std::getenv("TZ"); tz != nullptr && tz[0] != '\0') {
    std::string_view name(tz);
    if (name.front() == ':') name.remove_prefix(1);
    if (!name.empty() && name.front() != '/') return std::string(name);
  }
  try {
    return std::string(date::current_zone()->name());
  } catch (const std::exception&) {
    return std::nullopt;
  }
}

std::optional<std::chrono::seconds> time_zone_offset(std::string_view zone_name,
                                                     std::chrono::system_clock::time_point when) {
  try {
    const auto* zone = date::locate_zone(zone_name);
    auto info = zone->get_info(std::chrono::time_point_cast<std::chrono::seconds>(when));
    return info.offset;
  } catch (const std::exception&) {
    return std::nullopt;
  }
}

}  // namespace tallowmere::platform
