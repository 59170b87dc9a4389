// The service endpoints and sign-in settings, fixed for the life of the
// process.
#pragma once

#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace tallowmere::backend {

// Nine strings, in this order. Resolved once at start-up and never changed.
struct BackendConfig {
  std::string auth_domain;            // bare host name of the sign-in provider
  std::string oauth_client_id;        // also the scope of the token store
  std::string oauth_redirect_uri;     // "tallowmere://auth" or "tallowmere-dev://auth"
  std::string api_base;
  std::string billing_api_base;
  std::string chat_api_base;
  std::string contacts_api_base;
  std::string integrations_api_base;
  std::string web_base;

  bool operator==(const BackendConfig&) const = default;
};

// The production value the build was given for one of the eight build keys
// ("VITE_COGNITO_DOMAIN", ...); nothing for any other key or a key the build
// left blank.
std::optional<std::string> prod_env_table(std::string_view key);

// The production value of `key` with white space trimmed from both ends when
// that is not empty; otherwise `fallback`, untouched.
std::string backend_env_value(std::string_view key, std::string_view fallback);

// Production values with the development service as fallback, and the
// redirect URI derived from the sign-in domain.
BackendConfig resolve_backend_config();

// Same rules over any production table; resolve_backend_config uses
// prod_env_table. Lets a caller resolve against another table.
using EnvLookup = std::optional<std::string> (*)(std::string_view key);
BackendConfig resolve_backend_config_with(EnvLookup lookup);

// "tallowmere://auth" when the sign-in domain contains "-prod", else
// "tallowmere-dev://auth".
std::string redirect_uri_for_domain(std::string_view auth_domain);

// The development fallbacks: the project's development service on loopback.
std::string dev_service_base();   // "https://127.0.0.1:<port>"
std::string dev_auth_domain();    // "127.0.0.1:<port>"
inline constexpr std::string_view k_dev_client_id = "devtallowmereclient0000001";

// The endpoints file of the headless driver (--endpoints FILE): a JSON object
// with the nine strings under auth_domain, oauth_client_id,
// oauth_redirect_uri, api_base, billing_api_base, chat_api_base,
// contacts_api_base, integrations_api_base, web_base, and an optional
// extra_ca_file that the HTTP client trusts besides the system store.
struct EndpointsFile {
  BackendConfig config;
  std::optional<std::filesystem::path> extra_ca_file;
  // The release manifest URLs and the releases' public key, when the file
  // names them ("updater_endpoints", "updater_pubkey"); else the build's.
  std::optional<std::vector<std::string>> updater_endpoints;
  std::optional<std::string> updater_pubkey;
};
std::expected<EndpointsFile, std::string> parse_endpoints(std::string_view json_text);
std::expected<EndpointsFile, std::string> load_endpoints_file(const std::filesystem::path& path);

}  // namespace tallowmere::backend
