/*
 * Starts a TLS service with sign-in and a running instance beside a host that never answers, and
 * writes an endpoints file whose contacts base leads to the silent one. args() names that file, so
 * it is of use only after start() succeeded.
 */
#include "support/stalled_contacts.h"

#include "support/endpoints.h"
#include "support/routes_auth.h"

namespace tallowmere::test {

std::expected<void, std::string> StalledContacts::start() {
  if (auto started = svc.start({.tls = true}); !started) return std::unexpected(started.error());
  OpenIdProvider::install(svc);
  svc.on("GET", "/instance/me",
         Reply::json(200, {{"status", "running"}, {"customerId", "c-1"}, {"connectionHost", "kelu-1.example.com"}}));
  if (auto started = silent.start(); !started) return std::unexpected(started.error());
  backend::EndpointsFile endpoints = endpoints_for(svc);
  // Needs silent.start() first: until then the URL carries port 0.
  endpoints.config.contacts_api_base = silent.base_url();
  return write_endpoints_file(endpoints, dir / "endpoints.json");
}

std::vector<std::string> StalledContacts::args() const { return {"--endpoints", (dir / "endpoints.json").string()}; }

}  // namespace tallowmere::test
