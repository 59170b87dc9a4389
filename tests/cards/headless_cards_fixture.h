// The headless card tests' shared ground: a signed-in driver, the chat API
// that holds the cards, and a card filed and indexed the way the assistant
// files one.
#pragma once

#include <string>

#include <nlohmann/json.hpp>

#include "support/headless_sign_in.h"
#include "support/routes_chat.h"

namespace tallowmere::test {

class HeadlessCardsBase : public HeadlessSignedIn {
 protected:
  static constexpr const char* k_session = "thread/1";

  void install_routes() override { api.install(svc); }

  // Files a card with the chat API and lists the thread, which indexes it;
  // the journal then starts afresh.
  void put_card(const std::string& id, const std::string& kind, const nlohmann::json& payload) {
    api.put_message({{"id", id}, {"session_id", k_session}, {"role", "assistant"}, {"body_plaintext", ""},
                     {"status", "sent"}, {"created_at", "2026-12-01T10:00:00.000Z"}, {"kind", kind},
                     {"payload_json", payload.dump()}});
    json::OrderedJson listed = session->call("list_messages", json::OrderedJson{{"sessionId", k_session}});
    ASSERT_TRUE(listed.contains("ok")) << json::dump(listed);
    svc.clear();
  }

  FakeChatApi api;
};

}  // namespace tallowmere::test
