// The client-log intake of the fake service on the contacts base:
// "POST /v1/client-logs" (bearer required, else 401) and
// "POST /v1/client-logs/anon" (no bearer; "install_id" required, else 400).
// Each accepted body is kept as a batch; a test can make the intake answer
// with another status for a while.
#pragma once

#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "support/fake_service.h"
#include "support/routes.h"

namespace tallowmere::test {

class ClientLogIntake {
 public:
  struct Batch {
    bool anonymous = false;
    std::optional<std::string> bearer;
    nlohmann::json body;
    std::string raw;  // the body exactly as sent
  };

  void install(FakeService& service);
  // Answer with `status` (0: accept with 200) from now on.
  void set_status(int status);
  std::vector<Batch> batches() const;

 private:
  Reply handle(const RecordedRequest& request, bool anonymous);

  mutable std::mutex mutex_;
  int status_ = 0;
  std::vector<Batch> batches_;
};

void install_client_log_routes(RouteWorld& world);

}  // namespace tallowmere::test
