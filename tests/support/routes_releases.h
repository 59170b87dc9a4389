// The release host of the fake service: "GET /latest.json" serves the
// manifest that the test set, "GET /releases/{name}" the package bytes
// added under that name (404 otherwise).
#pragma once

#include <map>
#include <mutex>
#include <string>

#include <nlohmann/json.hpp>

#include "support/fake_service.h"
#include "support/routes.h"

namespace tallowmere::test {

class ReleaseHost {
 public:
  void install(FakeService& service);
  void set_manifest(nlohmann::json manifest);
  void add_package(std::string name, std::string bytes);

 private:
  mutable std::mutex mutex_;
  nlohmann::json manifest_;
  std::map<std::string, std::string, std::less<>> packages_;
};

void install_release_routes(RouteWorld& world);

}  // namespace tallowmere::test
