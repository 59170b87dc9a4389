// A signed-in service client on a virtual clock, pointed at a fake service
// that serves the chat API and the card routes, with helpers to put a card
// into the message index and read back what was written.
#pragma once

#include <gtest/gtest.h>

#include <cstdlib>
#include <memory>
#include <string>
#include <vector>

#include "backend/mod.h"
#include "chat/index.h"
#include "chat/records.h"
#include "platform/secret.h"
#include "support/fake_service.h"
#include "support/routes_cards.h"
#include "support/routes_chat.h"
#include "support/temp_dir.h"
#include "util/clock.h"

namespace tallowmere::test {

class CardsFixture : public ::testing::Test {
 protected:
  void SetUp() override {
    ::setenv("XDG_DATA_HOME", data.path().c_str(), 1);
    ASSERT_TRUE(svc.start().has_value());
    chat_api.install(svc);
    FakeCardServices::install(cards_api, svc);
    http = backend::HttpClient::create(backend::backend_http_settings()).value();
    ASSERT_TRUE(store->set("id_token", "id-1"));
    ASSERT_TRUE(store->set("access_token", "acc-1"));
    ASSERT_TRUE(store->set("account_id", "acct-1"));
    ASSERT_TRUE(store->set("expires_at", std::to_string(clock->unix_seconds() + 3600)));
  }

  void TearDown() override { svc.stop(); }

  // `chat_base` / `contacts_base` replace the fake service's URL.
  std::shared_ptr<backend::BackendClient> client(std::optional<std::string> chat_base = std::nullopt,
                                                 std::optional<std::string> contacts_base = std::nullopt) {
    backend::BackendConfig config;
    config.chat_api_base = chat_base.value_or(svc.base_url());
    config.contacts_api_base = contacts_base.value_or(svc.base_url());
    config.api_base = svc.base_url();
    config.auth_domain = svc.host_and_port();
    return backend::BackendClient::create({.config = config, .http = http, .store = store, .clock = clock});
  }

  // `base` with the keys of `changes` set.
  static nlohmann::json with(nlohmann::json base, const nlohmann::json& changes) {
    base.update(changes);
    return base;
  }

  // A fresh message id for this test (the message index is process-wide).
  std::string fresh_id(std::string_view stem = "card") {
    return std::string(stem) + "-" + ::testing::UnitTest::GetInstance()->current_test_info()->name() + "-" +
           std::to_string(next_id_++);
  }

  // Indexes a card as a message list would.
  std::string index_card(std::string kind, std::string payload_json, std::string session = "s1",
                         std::string created_at = "2026-01-02T03:04:05.678Z") {
    const std::string id = fresh_id();
    chat::ChatMessage m;
    m.id = id;
    m.session_id = std::move(session);
    m.role = "assistant";
    m.status = "sent";
    m.created_at = std::move(created_at);
    if (!kind.empty()) m.kind = std::move(kind);
    m.payload_json = std::move(payload_json);
    chat::index_chat_messages(std::span(&m, 1));
    return id;
  }

  // The write-backs recorded so far.
  std::vector<RecordedRequest> write_backs() const {
    std::vector<RecordedRequest> out;
    for (auto& r : svc.requests()) {
      if (r.method == "POST" && r.path.starts_with("/chat/sessions/") && r.path.ends_with("/messages")) {
        out.push_back(r);
      }
    }
    return out;
  }
  // The payload of the last write-back.
  nlohmann::json written_payload() const {
    auto rows = write_backs();
    if (rows.empty()) return nullptr;
    return nlohmann::json::parse(rows.back().json().value("payload_json", "null"));
  }
  std::size_t requests_to(std::string_view path) const {
    std::size_t n = 0;
    for (auto& r : svc.requests()) n += r.path == path;
    return n;
  }

  TempDir data;
  FakeService svc;
  FakeChatApi chat_api;
  std::shared_ptr<FakeCardServices> cards_api = std::make_shared<FakeCardServices>();
  std::shared_ptr<backend::HttpClient> http;
  std::shared_ptr<platform::sim::SimSecretBackend> store = std::make_shared<platform::sim::SimSecretBackend>();
  std::shared_ptr<VirtualClock> clock = std::make_shared<VirtualClock>();

 private:
  int next_id_ = 0;
};

}  // namespace tallowmere::test
