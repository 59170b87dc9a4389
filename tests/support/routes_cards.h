// The service side of approved cards:
//   POST  /chat/skills                 create a skill (409 past the skill limit)
//   PATCH /chat/skills/{id}            update a skill (404 when unknown)
//   GET   /chat/skills                 {"skills": [...]}
//   DELETE /chat/skills/{id}           204, or 404 when unknown
//   POST  /chat/skills/distill         a suggestion named after the "session_id"
//   POST  /v1/internal/seed-defaults   adds a Daily Catchup job (run kind "catchup") when none is there
//   POST  /v1/tools/remember           records the body
//   POST  /v1/internal/cron-job        {"action":"list"} -> {"jobs"}; "create" -> {"job_id"};
//                                      "update", "delete", "reset", "run_now" by "job_id" (404 unknown)
//   POST  /v1/integrations/write       the integration write, answered {"ok":true,"echo":…}
//   POST  /v1/integrations/connect     stores a connection by "connection_id"
// Every route needs a bearer token (401 otherwise). Scripted replies
// (FakeService::enqueue) take precedence, so tests inject faults the usual
// way; the journal records every request.
#pragma once

#include <cstddef>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "support/fake_service.h"
#include "support/routes.h"

namespace tallowmere::test {

class FakeCardServices {
 public:
  // Installs the routes, which keep `services` alive. Install them after
  // the chat API's, whose catch-all "/chat/*" they take precedence over.
  static void install(const std::shared_ptr<FakeCardServices>& services, FakeService& service);

  // Creating more skills than this answers 409.
  void set_skill_limit(std::size_t limit);

  std::vector<nlohmann::json> skills() const;
  std::vector<nlohmann::json> cron_jobs() const;
  // A job as the service would list it (give it every field it should have).
  void add_cron_job(nlohmann::json job);
  std::vector<nlohmann::json> connections() const;
  // The memory-tool bodies received, in order.
  std::vector<nlohmann::json> memories() const;
  // A skill as the service would list it.
  void add_skill(nlohmann::json skill);
  // Whether seeding the defaults creates the Daily Catchup job (it does).
  void set_seed_creates_catchup(bool creates);

 private:
  Reply create_skill(const RecordedRequest& r);
  Reply update_skill(const RecordedRequest& r);
  Reply cron_job(const RecordedRequest& r);
  Reply list_skills(const RecordedRequest& r);
  Reply delete_skill(const RecordedRequest& r);
  Reply distill(const RecordedRequest& r);
  Reply seed_defaults(const RecordedRequest& r);
  Reply remember(const RecordedRequest& r);
  Reply integration_write(const RecordedRequest& r);
  Reply connect(const RecordedRequest& r);

  mutable std::mutex mutex_;
  std::size_t skill_limit_ = 100;
  std::vector<nlohmann::json> skills_;
  std::vector<nlohmann::json> cron_jobs_;
  std::vector<nlohmann::json> connections_;
  std::vector<nlohmann::json> memories_;
  bool seed_creates_catchup_ = true;
  int next_job_ = 1;
};

void install_card_routes(RouteWorld& world);

}  // namespace tallowmere::test
