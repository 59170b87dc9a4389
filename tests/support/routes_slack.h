// The Slack tools of the fake service, on the contacts base:
//   POST /v1/tools/slack_get_thread  {"channel","thread_ts","limit"[,"account"]}
//        → the page scripted for (channel, thread_ts), else an empty live page
//   POST /v1/tools/slack_search      {"mode":"unreplied_dms","max_results","newer_than_days"[,"account"]}
//        → the reply scripted for the account ("" when the body has none),
//          else a live reply without hits
// Requests need a bearer token (401 otherwise). Scripted replies of the
// service itself (FakeService::enqueue) come first, so tests inject faults
// the usual way.
#pragma once

#include <functional>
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

class FakeSlackTools {
 public:
  static std::shared_ptr<FakeSlackTools> install(FakeService& svc);

  // The page answered for the thread under `thread_ts` in `channel` from
  // now on.
  void set_thread(const std::string& channel, const std::string& thread_ts, nlohmann::json page);
  // The reply of the direct-message search for one team ("" : no account).
  void set_search(const std::string& account, nlohmann::json reply);
  // Runs on the server's thread with each tool request, before it is
  // answered: a test acts "while the program waits for the reply".
  void on_request(std::function<void(const RecordedRequest&)> hook);

  // {"messages":[…],"has_more":false,"source":source}
  static nlohmann::json thread_page(nlohmann::json messages, const std::string& source = "live");
  // {"ts":ts,"user":"U1","text":text}
  static nlohmann::json message(const std::string& ts, const std::string& text);
  // {"hits":[…],"source":source}
  static nlohmann::json search_reply(nlohmann::json hits, const std::string& source = "live");
  // {"channel_id":channel,"ts":ts,"text":text,"last_from_me":false}
  static nlohmann::json hit(const std::string& channel, const std::string& ts, const std::string& text);

 private:
  Reply serve(const RecordedRequest& request, bool search);

  std::mutex mutex_;
  std::map<std::pair<std::string, std::string>, nlohmann::json> threads_;
  std::map<std::string, nlohmann::json> searches_;
  std::function<void(const RecordedRequest&)> hook_;
};

// The route family for install_route_families: empty live answers.
void install_slack_routes(RouteWorld& world);

}  // namespace tallowmere::test
