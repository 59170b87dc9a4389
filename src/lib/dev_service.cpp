/*
 * Decides whether an extra certificate authority is to be trusted, from one environment variable
 * and the backend configuration. The variable is looked at first, then the configuration, and the
 * file is read last, so a build with other endpoints never opens it.
 */
#include "lib/dev_service.h"

#include <fmt/format.h>

#include "util/fs.h"
#include "util/log.h"

namespace tallowmere {

// One differing endpoint is enough to make this false, so a mixed configuration does not count as
// development.
bool is_development_config(const backend::BackendConfig& config) {
  const std::string base = backend::dev_service_base();
  return config.auth_domain == backend::dev_auth_domain() && config.api_base == base &&
         config.billing_api_base == base && config.chat_api_base == base && config.contacts_api_base == base &&
         config.integrations_api_base == base && config.web_base == base;
}

std::expected<std::optional<std::filesystem::path>, std::string> dev_service_ca_from(
    const EnvironmentLookup& lookup, const backend::BackendConfig& config) {
  const char* file = lookup(k_dev_service_ca_variable);
  // An empty value counts as unset and is passed over without a log line.
  if (file == nullptr || *file == '\0') return std::nullopt;
  if (!is_development_config(config)) {
    log::warn("tallowmere_lib", "development certificate authority ignored: this build uses the production services",
              {{"variable", k_dev_service_ca_variable}});
    return std::nullopt;
  }
  // Read now, so that a wrong path is reported at start rather than as a
  // failed connection at sign-in.
  if (auto text = fs::read_file(file); !text) {
    return std::unexpected(fmt::format("{} {}: {}", k_dev_service_ca_variable, file, text.error().message));
  } else if (text->find("-----BEGIN CERTIFICATE-----") == std::string::npos) {
    // Only the opening PEM marker is looked for; the certificate is not parsed here.
    return std::unexpected(fmt::format("{} {}: not a PEM certificate", k_dev_service_ca_variable, file));
  }
  log::info("tallowmere_lib", "development mode: trusting the development service's certificate authority",
            {{"file", file}});
  return std::optional<std::filesystem::path>(file);
}

}  // namespace tallowmere
