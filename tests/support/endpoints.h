// The program's endpoint settings for a fake service: every base on the
// one service, the sign-in domain as "127.0.0.1:<port>", the development
// client id and redirect URI, and the service's test authority as the extra
// trusted CA.
#pragma once

#include <expected>
#include <filesystem>
#include <string>

#include "backend/config.h"
#include "support/fake_service.h"

namespace tallowmere::test {

backend::EndpointsFile endpoints_for(const FakeService& svc);

// The same as the JSON object that `tallowmere --headless --endpoints FILE`
// reads.
std::string endpoints_json(const backend::EndpointsFile& endpoints);
std::expected<void, std::string> write_endpoints_file(const backend::EndpointsFile& endpoints,
                                                      const std::filesystem::path& path);

}  // namespace tallowmere::test
