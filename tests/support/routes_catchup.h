// Catch-up, mail threads and the writing profile, as the fake service
// serves them:
//   GET    /chat/catchup/suppressions        {"suppressions":[…]} (snake_case records)
//   POST   /chat/catchup/suppressions        {"sender_email",…} -> {"suppression",…,"deduped"}
//                                            (the same address twice, in any case, is deduped)
//   DELETE /chat/catchup/suppressions/{id}   {"ok":true}; 404 for an unknown id (the id is
//                                            read from the raw target, so "/" in it stays one id)
//   POST   /chat/catchup/rewrite             {"draft":"…"} -> {"draft":"…"} (a plainly marked rewrite)
//   POST   /v1/tools/{gmail|outlook}_get_thread  {"thread_id"[,"account"]} -> the stored thread;
//                                            404 {"error":"thread not found"}
//   POST   /v1/voice/build                   {"ok":true,"built":[…]} from the stored samples
//   POST   /v1/voice/profile                 {"action":"set_overrides",…} -> {"ok":true}
// Every route needs a bearer token (401 otherwise); a malformed body is
// answered 400. Install after the chat API's routes, whose catch-all these
// take precedence over. Scripted replies (FakeService::enqueue) come first,
// so tests inject 503s and odd replies the usual way.
#pragma once

#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "support/fake_service.h"
#include "support/routes.h"

namespace tallowmere::test {

class FakeCatchup {
 public:
  static void install(const std::shared_ptr<FakeCatchup>& fake, FakeService& service);

  // A suppression as the service stores it (snake_case keys).
  void put_suppression(nlohmann::json suppression);
  std::vector<nlohmann::json> suppressions() const;

  // The thread served for (provider, thread id).
  void put_thread(const std::string& provider, const std::string& thread_id, nlohmann::json thread);

  // The overrides set per "channel/category" bucket.
  std::map<std::string, nlohmann::json> overrides() const;

  Reply serve_list(const RecordedRequest& request);
  Reply serve_create(const RecordedRequest& request);
  Reply serve_delete(const RecordedRequest& request);
  Reply serve_rewrite(const RecordedRequest& request);
  Reply serve_thread(const RecordedRequest& request);
  Reply serve_build(const RecordedRequest& request);
  Reply serve_profile(const RecordedRequest& request);

 private:
  mutable std::mutex mutex_;
  std::vector<nlohmann::json> suppressions_;
  int next_id_ = 1;
  std::map<std::pair<std::string, std::string>, nlohmann::json> threads_;
  std::map<std::string, nlohmann::json> overrides_;
};

void install_catchup_routes(RouteWorld& world);

}  // namespace tallowmere::test
