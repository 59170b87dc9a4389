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
//
// The echo assistant is the assistant host of the route families (and so of
// the development service): "/v1/chat/completions" on the service itself,
// the host a running instance of the account family reports. It answers
// only while the user's instance is running (503 otherwise, as a sleeping
// host's gateway does), streams a plainly labelled echo of the last user
// message word by word, and once the reply has had time to stream, files it
// with the chat API as the thread's assistant message, as the real host
// does (message sync brings it to the program).
#pragma once

#include <chrono>
#include <memory>
#include <cstddef>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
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

  // `message` joins its thread once `due` has passed.
  void file_later(nlohmann::json message, std::chrono::system_clock::time_point due);

 private:
  void file_due_locked();

  mutable std::mutex mutex_;
  std::vector<nlohmann::json> sessions_;
  std::vector<nlohmann::json> messages_;
  std::vector<std::pair<std::string, std::string>> deleted_;  // (session, message)
  std::vector<std::pair<std::chrono::system_clock::time_point, nlohmann::json>> pending_;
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

class AccountRoutes;

struct EchoAssistant {
  // The reply to a conversation (the "messages" of a chat-completion
  // request).
  static std::string reply_text(const nlohmann::json& messages);
  // That reply as server-sent events, one word per piece, each `word_delay`
  // after the one before.
  static std::vector<Chunk> reply_stream(std::string_view text, std::chrono::milliseconds word_delay);
  static void install(FakeService& service, std::shared_ptr<AccountRoutes> account, std::shared_ptr<FakeChatApi> chat,
                      std::chrono::milliseconds word_delay);
};

// The chat API, and the echo assistant when the account family is there
// (slow enough to watch and to stop in the development service).
void install_chat_routes(RouteWorld& world);

}  // namespace tallowmere::test
