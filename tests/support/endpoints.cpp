/*
 * Turns a fake service's address into the program's endpoint settings, and those into JSON text or
 * a file. Optional settings reach the JSON only when they are set.
 */
#include "support/endpoints.h"

#include <nlohmann/json.hpp>

#include "util/fs.h"

namespace tallowmere::test {

// The service must have been started: its port and scheme go into the addresses, and the port is 0
// before that.
backend::EndpointsFile endpoints_for(const FakeService& svc) {
  backend::EndpointsFile out;
  backend::BackendConfig& c = out.config;
  const std::string base = svc.base_url();
  c.auth_domain = svc.host_and_port();
  c.oauth_client_id = std::string(backend::k_dev_client_id);
  c.oauth_redirect_uri = backend::redirect_uri_for_domain(c.auth_domain);
  c.api_base = base;
  c.billing_api_base = base;
  c.chat_api_base = base;
  c.contacts_api_base = base;
  c.integrations_api_base = base;
  c.web_base = base;
  // Without TLS the service has no authority file, so the setting stays unset and endpoints_json
  // leaves it out.
  if (!svc.ca_file().empty()) out.extra_ca_file = svc.ca_file();
  return out;
}

std::string endpoints_json(const backend::EndpointsFile& endpoints) {
  const backend::BackendConfig& c = endpoints.config;
  nlohmann::ordered_json j = {
      {"auth_domain", c.auth_domain},
      {"oauth_client_id", c.oauth_client_id},
      {"oauth_redirect_uri", c.oauth_redirect_uri},
      {"api_base", c.api_base},
      {"billing_api_base", c.billing_api_base},
      {"chat_api_base", c.chat_api_base},
      {"contacts_api_base", c.contacts_api_base},
      {"integrations_api_base", c.integrations_api_base},
      {"web_base", c.web_base},
  };
  if (endpoints.extra_ca_file) j["extra_ca_file"] = endpoints.extra_ca_file->string();
  if (endpoints.updater_endpoints) j["updater_endpoints"] = *endpoints.updater_endpoints;
  if (endpoints.updater_pubkey) j["updater_pubkey"] = *endpoints.updater_pubkey;
  // Google's hosts go to the same fake service, over HTTPS; its certificate
  // covers them when it was started with them as extra names.
  const std::string https = "https://";
  if (endpoints.extra_ca_file && c.api_base.starts_with(https)) j["google_api_address"] = c.api_base.substr(https.size());
  // With `replace`, invalid UTF-8 in a value, such as a path, becomes a replacement character
  // instead of an exception.
  return j.dump(2, ' ', false, nlohmann::json::error_handler_t::replace) + "\n";
}

std::expected<void, std::string> write_endpoints_file(const backend::EndpointsFile& endpoints,
                                                      const std::filesystem::path& path) {
  return fs::atomic_write(path, endpoints_json(endpoints), 0644);
}

}  // namespace tallowmere::test
