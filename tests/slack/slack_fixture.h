// A signed-in service client pointed at one fake service that plays the
// chat API, the account settings and the Slack tools, with the chat folder
// (and so the mirror ledger) in a temporary data folder.
#pragma once

#include <gtest/gtest.h>

#include <cstdlib>
#include <memory>
#include <string>

#include "backend/mod.h"
#include "platform/secret.h"
#include "slack/ledger.h"
#include "support/fake_service.h"
#include "support/routes_account.h"
#include "support/routes_chat.h"
#include "support/routes_slack.h"
#include "support/temp_dir.h"
#include "util/clock.h"
#include "util/fs.h"

namespace tallowmere::test {

class SlackFixture : public ::testing::Test {
 protected:
  void SetUp() override {
    ::setenv("XDG_DATA_HOME", data.path().c_str(), 1);
    account = AccountRoutes::install(svc, {});
    chat->install(svc);
    slack_tools = FakeSlackTools::install(svc);
    ASSERT_TRUE(svc.start().has_value());
    http = backend::HttpClient::create(backend::backend_http_settings()).value();
    sign_in("acct-1");
  }

  // The chat API's routes hold a plain pointer to it: no request may
  // arrive once it is gone.
  void TearDown() override { svc.stop(); }

  void sign_in(const std::string& account_id, const std::string& token_suffix = "1") {
    ASSERT_TRUE(store->set("id_token", "id-" + token_suffix));
    ASSERT_TRUE(store->set("access_token", "acc-" + token_suffix));
    ASSERT_TRUE(store->set("account_id", account_id));
    ASSERT_TRUE(store->set("expires_at", std::to_string(clock->unix_seconds() + 3600)));
  }

  std::shared_ptr<backend::BackendClient> client() {
    if (!client_) {
      backend::BackendConfig config;
      config.chat_api_base = svc.base_url();
      config.contacts_api_base = svc.base_url();
      config.api_base = svc.base_url();
      config.auth_domain = svc.host_and_port();
      client_ = backend::BackendClient::create({.config = config, .http = http, .store = store, .clock = clock});
    }
    return client_;
  }

  std::filesystem::path ledger_file() { return slack::mirror_ledger_path(*store); }
  std::string ledger_bytes() { return fs::read_file(ledger_file()).value_or(""); }

  // A chat thread of the fake chat API, in its snake_case form.
  void put_thread(const std::string& id, nlohmann::json extra = {{"channel", "slack"}}) {
    nlohmann::json s = {{"id", id},
                        {"title_plaintext", "Thread " + id},
                        {"created_at", "2024-01-01T00:00:00Z"},
                        {"updated_at", "2024-01-01T00:00:00Z"}};
    for (auto& [k, v] : extra.items()) s[k] = v;
    chat->put_session(std::move(s));
  }

  TempDir data;
  FakeService svc;
  std::shared_ptr<AccountRoutes> account;
  std::shared_ptr<FakeChatApi> chat = std::make_shared<FakeChatApi>();
  std::shared_ptr<FakeSlackTools> slack_tools;
  std::shared_ptr<backend::HttpClient> http;
  std::shared_ptr<platform::sim::SimSecretBackend> store = std::make_shared<platform::sim::SimSecretBackend>();
  std::shared_ptr<VirtualClock> clock = std::make_shared<VirtualClock>();

 private:
  std::shared_ptr<backend::BackendClient> client_;
};

}  // namespace tallowmere::test
