// A signed-in service client pointed at the fake service, with the chat
// store in a temporary data folder.
#pragma once

#include <gtest/gtest.h>

#include <cstdlib>
#include <memory>
#include <string>

#include "backend/mod.h"
#include "chat/store.h"
#include "platform/secret.h"
#include "support/fake_service.h"
#include "support/temp_dir.h"
#include "util/clock.h"

namespace tallowmere::test {

// Gives tests a backend client that talks to a fake HTTP service as an account with unexpired
// tokens. SetUp starts the service, creates the HTTP client and fills the secret store, so it has
// to finish before client() reads the service's address. Clients made in one test are handed the
// same store and clock.
class ChatFixture : public ::testing::Test {
 protected:
  void SetUp() override {
    ::setenv("XDG_DATA_HOME", data.path().c_str(), 1);
    ASSERT_TRUE(svc.start().has_value());
    http = backend::HttpClient::create(backend::backend_http_settings()).value();
    ASSERT_TRUE(store->set("id_token", "id-1"));
    ASSERT_TRUE(store->set("access_token", "acc-1"));
    ASSERT_TRUE(store->set("account_id", "acct-1"));
    // The expiry is counted from the virtual clock the client is given, not from system time: a
    // clock at 1000 stores "4600".
    ASSERT_TRUE(store->set("expires_at", std::to_string(clock->unix_seconds() + 3600)));
  }
  std::shared_ptr<backend::BackendClient> client(std::string chat_base = "") {
    backend::BackendConfig config;
    config.chat_api_base = chat_base.empty() ? svc.base_url() : chat_base;
    config.api_base = svc.base_url();
    config.auth_domain = svc.host_and_port();
    return backend::BackendClient::create({.config = config, .http = http, .store = store, .clock = clock});
  }
  std::filesystem::path account_dir() { return chat::current_chat_store_dir(*store); }

  TempDir data;
  FakeService svc;
  std::shared_ptr<backend::HttpClient> http;
  std::shared_ptr<platform::sim::SimSecretBackend> store = std::make_shared<platform::sim::SimSecretBackend>();
  std::shared_ptr<VirtualClock> clock = std::make_shared<VirtualClock>();
};

}  // namespace tallowmere::test
