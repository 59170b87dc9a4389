// The development mode of the desktop program. A build without production
// endpoints talks to the project's development service on loopback, whose
// certificate authority is made afresh by each run of that service. Naming
// that authority's file in TALLOWMERE_DEV_SERVICE_CA (scripts/run does) makes
// the HTTP client trust it besides the system store. A build with production
// endpoints ignores the variable: nothing in the environment can make a
// normal run trust another authority.
#pragma once

#include <expected>
#include <filesystem>
#include <optional>
#include <string>

#include "backend/config.h"
#include "lib/test_endpoints.h"

namespace tallowmere {

inline constexpr const char* k_dev_service_ca_variable = "TALLOWMERE_DEV_SERVICE_CA";

// Whether every endpoint of `config` is the development service's.
bool is_development_config(const backend::BackendConfig& config);

// The authority to trust for `config`: nothing when the variable is unset or
// empty, or when `config` is not the development service's (logged); the
// file when it can be read; an error naming the variable otherwise.
std::expected<std::optional<std::filesystem::path>, std::string> dev_service_ca_from(
    const EnvironmentLookup& lookup, const backend::BackendConfig& config);

}  // namespace tallowmere
