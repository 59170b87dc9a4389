// A signed-in service client on a virtual clock, pointed at a fake service
// that serves the chat API and "v1/send", with a short way to file threads
// and cards and to read back what was posted.
#pragma once

#include <gtest/gtest.h>

#include <cstdlib>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "backend/mod.h"
#include "platform/secret.h"
#include "support/fake_service.h"
#include "support/routes_chat.h"
#include "support/routes_send.h"
#include "support/temp_dir.h"
#include "util/clock.h"

namespace tallowmere::test {

class DraftsFixture : public ::testing::Test {
 protected:
  void SetUp() override {
    ::setenv("XDG_DATA_HOME", data.path().c_str(), 1);
    ASSERT_TRUE(svc.start().has_value());
    chat_api.install(svc);
    send_api.install(svc);
    http = backend::HttpClient::create(backend::backend_http_settings()).value();
    ASSERT_TRUE(store->set("id_token", "id-1"));
    ASSERT_TRUE(store->set("access_token", "acc-1"));
    ASSERT_TRUE(store->set("account_id", "acct-1"));
    ASSERT_TRUE(store->set("expires_at", std::to_string(clock->unix_seconds() + 3600)));
    client = make_client();
  }

  void TearDown() override { svc.stop(); }

  std::shared_ptr<backend::BackendClient> make_client(std::optional<std::string> chat_base = std::nullopt) {
    backend::BackendConfig config;
    config.chat_api_base = chat_base.value_or(svc.base_url());
    config.contacts_api_base = svc.base_url();
    config.api_base = svc.base_url();
    config.auth_domain = svc.host_and_port();
    return backend::BackendClient::create({.config = config, .http = http, .store = store, .clock = clock});
  }

  void put_thread(const std::string& id) {
    chat_api.put_session({{"id", id}, {"title_plaintext", "Thread " + id}, {"created_at", "2026-12-01T09:00:00Z"},
                          {"updated_at", "2026-12-01T09:00:00Z"}});
  }

  // Files a card in a thread; the payload is stored as the text given.
  void put_card(const std::string& session, const std::string& id, std::optional<std::string> kind,
                std::optional<std::string> payload_text, const std::string& status = "pending") {
    nlohmann::json m = {{"id", id},         {"session_id", session},
                        {"role", "assistant"}, {"body_plaintext", "Drafted reply"},
                        {"status", status}, {"created_at", "2026-12-01T10:00:00.000Z"},
                        {"attachment_ids", nlohmann::json::array()}};
    m["kind"] = kind ? nlohmann::json(*kind) : nlohmann::json(nullptr);
    m["payload_json"] = payload_text ? nlohmann::json(*payload_text) : nlohmann::json(nullptr);
    chat_api.put_message(std::move(m));
  }

  // The card rows posted back, in order.
  std::vector<RecordedRequest> write_backs() const {
    std::vector<RecordedRequest> out;
    for (auto& r : svc.requests()) {
      if (r.method == "POST" && r.path.starts_with("/chat/sessions/") && r.path.ends_with("/messages")) {
        out.push_back(r);
      }
    }
    return out;
  }

  std::size_t sends() const { return svc.requests("POST", "/v1/send").size(); }

  // The card as the chat API now holds it.
  nlohmann::json stored(const std::string& session, const std::string& id) const {
    for (auto& m : chat_api.messages(session)) {
      if (m.value("id", "") == id) return m;
    }
    return nullptr;
  }

  TempDir data;
  FakeService svc;
  FakeChatApi chat_api;
  FakeSendApi send_api;
  std::shared_ptr<backend::HttpClient> http;
  std::shared_ptr<platform::sim::SimSecretBackend> store = std::make_shared<platform::sim::SimSecretBackend>();
  std::shared_ptr<VirtualClock> clock = std::make_shared<VirtualClock>();
  std::shared_ptr<backend::BackendClient> client;
};

}  // namespace tallowmere::test
