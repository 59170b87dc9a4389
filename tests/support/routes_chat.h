// The chat API of the fake service, and the user's assistant host.
//
// FakeChatApi keeps threads and messages in memory in the chat API's own
// snake_case form and serves:
//   GET    /chat/sessions                      {"sessions":[…]}
//   POST   /chat/sessions                      upsert of one thread (by "id")
//   DELETE /chat/sessions/{id}                 404 when unknown
//   GET    /chat/sessions/{id}/messages        {"messages":[…],"deleted_ids":[…]}
//   POST   /chat/sessions/{id}/messages        upsert of one message (by "id")
//   DELETE /chat/sessions/{id}/messages/{mid}  remembered in "deleted_ids"
// Requests need a bearer token; scripted replies (FakeService::enqueue) take
// precedence, so tests inject faults the usual way.
//
// FakeAssistantHost answers "/instance/me" (an instance that sleeps until
// it has been probed `wake_after_probes` times with "?wake=1") and streams
// scripted server-sent events on "/v1/chat/completions" (an HTTPS service),
// cut at the given byte offsets; with no script it streams a short reply
// that echoes the last user message.
#pragma once

#include <cstddef>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "support/fake_service.h"
#include "support/routes.h"

namespace tallowmere::test {

class FakeChatApi {
 public:
  void install(FakeService& service);

  void put_session(nlohmann::json session);
  void put_message(nlohmann::json message);
  std::vector<nlohmann::json> sessions() const;
  std::vector<nlohmann::json> messages(const std::string& session_id) const;

  Reply serve(const RecordedRequest& request);

 private:
  mutable std::mutex mutex_;
  std::vector<nlohmann::json> sessions_;
  std::vector<nlohmann::json> messages_;
  std::vector<std::pair<std::string, std::string>> deleted_;  // (session, message)
};

class FakeAssistantHost {
 public:
  // Installs "/instance/me" on `api` and "/v1/chat/completions" on `host`.
  void install(FakeService& api, FakeService& host);

  // The instance sleeps until this many wake probes have been made.
  void sleep_until_probes(int wake_after_probes);
  // The next completion streams `events` cut at `cuts`.
  void script_reply(std::string events, std::vector<std::size_t> cuts = {});

  // A reply body of deltas, usage and "[DONE]".
  static std::string reply_events(const std::vector<std::string>& deltas);

 private:
  Reply instance(const RecordedRequest& request);
  Reply completion(const RecordedRequest& request);

  std::mutex mutex_;
  FakeService* host_ = nullptr;
  int wake_after_probes_ = 0;
  int probes_ = 0;
  std::vector<std::pair<std::string, std::vector<std::size_t>>> scripted_;
};

void install_chat_routes(RouteWorld& world);

}  // namespace tallowmere::test
