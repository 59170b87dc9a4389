/*
 * Keeps logins in memory and serves them over four routes that list, save, delete and show an
 * audit trail. The handlers share one FakeVault and check the bearer token before they take the
 * mutex that guards the logins, the audit entries and the counter. A save or delete that succeeds
 * appends an audit entry under the same lock as the change, so the trail follows the order of the
 * changes; refused requests leave no entry.
 */
#include "support/routes_vault.h"

namespace tallowmere::test {
namespace {

using nlohmann::json;

Reply unauthorized() { return Reply::json(401, {{"error", "unauthorized"}}); }
// The order of the checks matters: operator[] on a const json needs an object that has the key.
bool text(const json& body, const char* key) { return body.is_object() && body.contains(key) && body[key].is_string(); }

}  // namespace

void FakeVault::install(const std::shared_ptr<FakeVault>& fake, FakeService& service) {
  service.on("GET", "/chat/vault", [fake](const RecordedRequest& r) {
    if (!r.bearer()) return unauthorized();
    std::lock_guard lock(fake->mutex_);
    json sites = json::array();
    // Passwords stay out of the listing; sites come sorted, as the map keeps them.
    for (const auto& [site, login] : fake->logins_) {
      sites.push_back({{"site", site}, {"username", login.username}, {"updated_at", "2026-12-01T10:00:00Z"}});
    }
    return Reply::json(200, {{"sites", sites}});
  });
  service.on("GET", "/chat/vault/audit", [fake](const RecordedRequest& r) {
    if (!r.bearer()) return unauthorized();
    std::lock_guard lock(fake->mutex_);
    return Reply::json(200, {{"entries", fake->audit_}});
  });
  service.on("POST", "/chat/vault", [fake](const RecordedRequest& r) {
    if (!r.bearer()) return unauthorized();
    const json body = r.json();
    if (!text(body, "site") || !text(body, "username") || !text(body, "password")) {
      return Reply::json(400, {{"error", "site, username and password required"}});
    }
    std::lock_guard lock(fake->mutex_);
    // Looked up before the assignment below, whose operator[] inserts the site: a first save is
    // logged as "add", a repeated one as "save".
    const bool known = fake->logins_.contains(body["site"]);
    fake->logins_[body["site"]] = Login{body["username"], body["password"], body.value("totp_secret", "")};
    // The counter modulo 10 gives the last digit of the seconds: the first save ends in 00Z, the
    // second in 01Z, the eleventh in 00Z again.
    fake->audit_.push_back({{"site", body["site"]}, {"action", known ? "save" : "add"}, {"source", "user"},
                            {"outcome", "ok"}, {"at", "2026-12-01T10:00:0" + std::to_string(fake->clock_++ % 10) + "Z"}});
    return Reply::json(200, {{"ok", true}});
  });
  service.on("POST", "/chat/vault/delete", [fake](const RecordedRequest& r) {
    if (!r.bearer()) return unauthorized();
    const json body = r.json();
    if (!text(body, "site")) return Reply::json(400, {{"error", "site required"}});
    std::lock_guard lock(fake->mutex_);
    // erase() returns how many entries it removed, so 0 means the site was not there.
    if (fake->logins_.erase(body["site"]) == 0) return Reply::json(404, {{"error", "unknown site"}});
    fake->audit_.push_back({{"site", body["site"]}, {"action", "delete"}, {"source", "user"}, {"outcome", "ok"},
                            {"at", "2026-12-01T10:00:00Z"}});
    return Reply::json(200, {{"ok", true}});
  });
}

std::map<std::string, FakeVault::Login> FakeVault::logins() const {
  std::lock_guard lock(mutex_);
  return logins_;
}

void install_vault_routes(RouteWorld& world) { FakeVault::install(std::make_shared<FakeVault>(), *world.service); }

}  // namespace tallowmere::test
