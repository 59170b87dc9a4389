// The desktop program's test hooks that start-up reads from the
// environment.
#pragma once

#include <expected>
#include <functional>
#include <optional>
#include <string>

#include "backend/config.h"

namespace tallowmere {

// The environment variables of the desktop program's test hooks. The
// endpoints file is the one `--headless --endpoints FILE` reads; it counts
// only together with the test control socket, so a normal run can never be
// pointed at other services.
inline constexpr const char* k_test_control_variable = "TALLOWMERE_TEST_CONTROL";
inline constexpr const char* k_test_endpoints_variable = "TALLOWMERE_TEST_ENDPOINTS";

// The endpoints file named by the environment (through `lookup`, getenv's
// shape) in a test run; nothing when no file is named or this is not a test
// run; an error when the file cannot be used.
using EnvironmentLookup = std::function<const char*(const char*)>;
std::expected<std::optional<backend::EndpointsFile>, std::string> test_endpoints_from(
    const EnvironmentLookup& lookup);

}  // namespace tallowmere
