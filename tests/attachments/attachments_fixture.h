// A signed-in service client pointed at the fake service's file store, with
// the attachments folder inside a temporary data folder.
#pragma once

#include <gtest/gtest.h>

#include <cstdlib>
#include <memory>
#include <string>

#include "backend/attachments.h"
#include "backend/mod.h"
#include "platform/secret.h"
#include "support/fake_service.h"
#include "support/routes_attachments.h"
#include "support/temp_dir.h"
#include "util/clock.h"
#include "util/fs.h"

namespace tallowmere::test {

// Each test gets its own folder, service, secrets and clock. The data folder is declared first, so
// it is destroyed after the members that may still use it.
class AttachmentsFixture : public ::testing::Test {
 protected:
  void SetUp() override {
    ::setenv("XDG_DATA_HOME", data.path().c_str(), 1);
    ASSERT_TRUE(svc.start({.journal_body_limit = 4096}).has_value());
    files.install(svc);
    http = backend::HttpClient::create(backend::backend_http_settings()).value();
    ASSERT_TRUE(store->set("id_token", "id-1"));
    ASSERT_TRUE(store->set("access_token", "acc-1"));
    // Expiry is stored as decimal unix seconds, one hour ahead of the virtual clock, so the
    // session stays valid until a test moves that clock.
    ASSERT_TRUE(store->set("expires_at", std::to_string(clock->unix_seconds() + 3600)));
  }
  // An empty chat_base means the fake service; any other value replaces the chat address alone.
  // Clients share the HTTP client, secret store and clock, so removing a token from the store
  // affects clients that already exist.
  std::shared_ptr<backend::BackendClient> client(std::string chat_base = "") {
    backend::BackendConfig config;
    config.chat_api_base = chat_base.empty() ? svc.base_url() : chat_base;
    config.api_base = svc.base_url();
    config.integrations_api_base = svc.base_url();
    config.auth_domain = svc.host_and_port();
    return backend::BackendClient::create({.config = config, .http = http, .store = store, .clock = clock});
  }
  // Worked out on each call from the data folder, so it depends on SetUp having set XDG_DATA_HOME.
  std::filesystem::path folder() const { return fs::data_dir() / "attachments"; }
  // The requests other than the ones of the file store's own objects.
  std::size_t count(std::string_view method, std::string_view path) const { return svc.requests(method, path).size(); }

  TempDir data;
  FakeService svc;
  FakeFileStore files;
  std::shared_ptr<backend::HttpClient> http;
  std::shared_ptr<platform::sim::SimSecretBackend> store = std::make_shared<platform::sim::SimSecretBackend>();
  std::shared_ptr<VirtualClock> clock = std::make_shared<VirtualClock>();
};

}  // namespace tallowmere::test
