#include "lib/test_endpoints.h"

#include <fmt/format.h>

#include "util/log.h"

namespace tallowmere {

namespace {

bool is_set(const char* value) { return value != nullptr && *value != '\0'; }

}  // namespace

std::expected<std::optional<backend::EndpointsFile>, std::string> test_endpoints_from(
    const EnvironmentLookup& lookup) {
  const char* file = lookup(k_test_endpoints_variable);
  if (!is_set(file)) return std::nullopt;
  if (!is_set(lookup(k_test_control_variable))) {
    // Outside a test run the build's endpoints always hold: the session's
    // tokens must never be sent anywhere else.
    log::warn("tallowmere_lib", "test endpoints ignored outside a test run");
    return std::nullopt;
  }
  auto loaded = backend::load_endpoints_file(file);
  if (!loaded) return std::unexpected(fmt::format("{} {}: {}", k_test_endpoints_variable, file, loaded.error()));
  return std::optional<backend::EndpointsFile>(std::move(*loaded));
}

}  // namespace tallowmere
