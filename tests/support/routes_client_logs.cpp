/*
 * Collects client log batches for the fake service and keeps the accepted ones in memory. Both
 * routes share one handler, told apart by a flag, and one mutex covers the status override and the
 * batch list.
 */
#include "support/routes_client_logs.h"

#include <memory>

namespace tallowmere::test {

void ClientLogIntake::install(FakeService& service) {
  // The handlers keep a bare `this`, so the intake must outlive their use by the service.
  service.on("POST", "/v1/client-logs", [this](const RecordedRequest& r) { return handle(r, false); });
  service.on("POST", "/v1/client-logs/anon", [this](const RecordedRequest& r) { return handle(r, true); });
}

void ClientLogIntake::set_status(int status) {
  std::lock_guard lock(mutex_);
  status_ = status;
}

std::vector<ClientLogIntake::Batch> ClientLogIntake::batches() const {
  std::lock_guard lock(mutex_);
  return batches_;
}

Reply ClientLogIntake::handle(const RecordedRequest& request, bool anonymous) {
  std::lock_guard lock(mutex_);
  // An override answers before the body is read, so nothing is stored meanwhile.
  if (status_ != 0) return Reply::json(status_, {{"error", "unavailable"}});
  nlohmann::json body = request.json();
  if (!body.is_object() || !body.contains("events") || !body["events"].is_array()) {
    return Reply::json(400, {{"error", "events required"}});
  }
  if (anonymous && !body.contains("install_id")) return Reply::json(400, {{"error", "install_id required"}});
  // Shape is checked first: a signed-in request lacking both events and bearer gets 400.
  if (!anonymous && !request.bearer()) return Reply::json(401, {{"error", "unauthorized"}});
  batches_.push_back(Batch{anonymous, request.bearer(), body, request.body});
  return Reply::json(200, {{"accepted", body["events"].size()}});
}

void install_client_log_routes(RouteWorld& world) {
  // Lives as long as the development service does.
  static auto* intake = new ClientLogIntake();
  intake->install(*world.service);
}

}  // namespace tallowmere::test
