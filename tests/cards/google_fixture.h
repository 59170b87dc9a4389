// The cards fixture with the integration proxy and a Google stand-in: the
// integrations API on the fake service, Google's hosts on a second HTTPS
// fake that the client reaches through connect-to mappings and the test
// authority. The provider-token cache is the process's: it starts empty in
// every test (each runs in a process of its own) and is emptied for each.
#pragma once

#include "backend/google.h"
#include "backend/provider_token.h"
#include "cards_fixture.h"
#include "support/routes_google.h"

namespace tallowmere::test {

class GoogleCardsFixture : public CardsFixture {
 protected:
  void SetUp() override {
    CardsFixture::SetUp();
    ASSERT_TRUE(google
                    .start({.tls = true,
                            .extra_dns_names = {std::string(backend::k_google_apis_host),
                                                std::string(backend::k_gmail_api_host)}})
                    .has_value());
    FakeGoogle::install(fake, svc, google);
    auto settings = backend::backend_http_settings(google.ca_file());
    for (std::string_view host : {backend::k_google_apis_host, backend::k_gmail_api_host}) {
      settings.connect_to.push_back(std::string(host) + ":443:127.0.0.1:" + std::to_string(google.port()));
    }
    http = backend::HttpClient::create(settings).value();
    shared = google_client();
    backend::clear_provider_tokens(*shared, backend::IntegrationProvider::google);
  }
  void TearDown() override {
    google.stop();
    CardsFixture::TearDown();
  }

  std::shared_ptr<backend::BackendClient> google_client(std::string integrations_base = "") {
    backend::BackendConfig config;
    config.chat_api_base = svc.base_url();
    config.contacts_api_base = svc.base_url();
    config.api_base = svc.base_url();
    config.integrations_api_base = integrations_base.empty() ? svc.base_url() : integrations_base;
    config.auth_domain = svc.host_and_port();
    return backend::BackendClient::create({.config = config, .http = http, .store = store, .clock = clock});
  }

  std::size_t token_requests() const { return svc.requests("POST", "/integrations/google/token").size(); }

  FakeService google;
  std::shared_ptr<FakeGoogle> fake = std::make_shared<FakeGoogle>();
  std::shared_ptr<backend::BackendClient> shared;
};

}  // namespace tallowmere::test
