// "v1/send" of the chat API: the service delivering a drafted reply through
// the user's Slack, Gmail or Microsoft account.
//
// FakeSendApi checks the request as the service does (a bearer token, a
// JSON object with "provider", a "target" object with an "id", a string
// "draft" and "user_confirmed": true; 401 or 400 {"error"} otherwise),
// keeps every accepted body in order, and answers like the service:
//   Slack:  {"message_id": "<ts>", "delivered_to": "<conversation>"} where
//           the conversation is the target when it is a channel or a direct
//           conversation ("C…", "G…", "D…"), else "D" followed by the user id;
//   others: {"message_id": "<provider>-msg-<n>", "delivered_to": "<email or id>"}.
// Scripted replies (FakeService::enqueue) take precedence, so a test makes
// the service refuse, fail or never answer the usual way.
#pragma once

#include <memory>
#include <mutex>
#include <vector>

#include <nlohmann/json.hpp>

#include "support/fake_service.h"
#include "support/routes.h"

namespace tallowmere::test {

class FakeSendApi {
 public:
  void install(FakeService& service);
  Reply serve(const RecordedRequest& request);
  // The bodies of the sends accepted so far.
  std::vector<nlohmann::json> sent() const;

 private:
  mutable std::mutex mutex_;
  std::vector<nlohmann::json> sent_;
};

void install_send_routes(RouteWorld& world);

}  // namespace tallowmere::test
