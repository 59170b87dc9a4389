/*
 * Publishes a release manifest and packages held in memory. Setters and handlers take the same
 * mutex and each request reads the current state, so a test can replace either while the service
 * runs. The handlers hold a plain pointer to the host, which must outlive them.
 */
#include "support/routes_releases.h"

namespace tallowmere::test {

void ReleaseHost::install(FakeService& service) {
  service.on("GET", "/latest.json", [this](const RecordedRequest&) {
    std::lock_guard lock(mutex_);
    // A default-constructed json is null, so this answers 404 until a manifest is set.
    if (manifest_.is_null()) return Reply::json(404, {{"error", "no release"}});
    return Reply::json(200, manifest_);
  });
  service.on("GET", "/releases/{name}", [this](const RecordedRequest& request) {
    std::lock_guard lock(mutex_);
    auto it = packages_.find(request.path_param("name").value_or(""));
    if (it == packages_.end()) return Reply::json(404, {{"error", "no such package"}});
    return Reply::text(200, it->second, "application/octet-stream");
  });
}

void ReleaseHost::set_manifest(nlohmann::json manifest) {
  std::lock_guard lock(mutex_);
  manifest_ = std::move(manifest);
}

void ReleaseHost::add_package(std::string name, std::string bytes) {
  std::lock_guard lock(mutex_);
  packages_[std::move(name)] = std::move(bytes);
}

void install_release_routes(RouteWorld& world) {
  static auto* host = new ReleaseHost();  // lives as long as the service
  host->install(*world.service);
}

}  // namespace tallowmere::test
