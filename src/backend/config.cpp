/*
 * Builds the set of service addresses and sign-in settings the backend uses, by one of two routes.
 * The resolve functions take values compiled into the build and fill each gap with a local
 * development address. The endpoints functions read a JSON file that must name every service
 * itself, and report a failure as text.
 */
#include "backend/config.h"

#include <array>
#include <cstdint>
#include <utility>

#include <fmt/format.h>

#include "backend/text.h"
#include "build_endpoints.h"
#include "util/fs.h"
#include "util/json.h"

namespace tallowmere::backend {

namespace {

std::optional<std::string> from_build(std::string_view value) {
  // An empty build constant counts as not set, which lets the caller's fallback apply.
  if (value.empty()) return std::nullopt;
  return std::string(value);
}

}  // namespace

// Despite the key names, no environment variable is read: the values are constants of the build.
// An unknown key and an empty constant give the same result, nullopt.
std::optional<std::string> prod_env_table(std::string_view key) {
  static constexpr std::array<std::pair<std::string_view, std::string_view>, 8> table{{
      {"VITE_COGNITO_DOMAIN", build::k_VITE_COGNITO_DOMAIN},
      {"VITE_COGNITO_CLIENT_ID", build::k_VITE_COGNITO_CLIENT_ID},
      {"VITE_API_BASE_URL", build::k_VITE_API_BASE_URL},
      {"VITE_BILLING_API_BASE_URL", build::k_VITE_BILLING_API_BASE_URL},
      {"VITE_CHAT_API_BASE_URL", build::k_VITE_CHAT_API_BASE_URL},
      {"VITE_CONTACTS_API_BASE_URL", build::k_VITE_CONTACTS_API_BASE_URL},
      {"VITE_INTEGRATIONS_API_BASE_URL", build::k_VITE_INTEGRATIONS_API_BASE_URL},
      {"VITE_WEB_BASE_URL", build::k_VITE_WEB_BASE_URL},
  }};
  for (const auto& [name, value] : table) {
    if (name == key) return from_build(value);
  }
  return std::nullopt;
}

namespace {

// The lookup is passed in, so the same rules work with another source of values. A value of blanks
// alone counts as unset, and " abc " becomes "abc".
std::string env_value_from(EnvLookup lookup, std::string_view key, std::string_view fallback) {
  if (auto value = lookup(key)) {
    auto trimmed = trim_white_space(*value);
    if (!trimmed.empty()) return std::string(trimmed);
  }
  return std::string(fallback);
}

}  // namespace

std::string backend_env_value(std::string_view key, std::string_view fallback) {
  return env_value_from(&prod_env_table, key, fallback);
}

std::string dev_service_base() { return fmt::format("https://127.0.0.1:{}", build::k_dev_port); }
// Has no scheme, unlike the service base, because it stands in for a bare domain.
std::string dev_auth_domain() { return fmt::format("127.0.0.1:{}", build::k_dev_port); }

std::string redirect_uri_for_domain(std::string_view auth_domain) {
  // Looks for "-prod" anywhere in the domain: "login-prod" gives the tallowmere scheme, while the
  // local fallback gives tallowmere-dev.
  return auth_domain.find("-prod") != std::string_view::npos ? "tallowmere://auth"
                                                              : "tallowmere-dev://auth";
}

// Each value falls back by itself, so a build that sets only some keys mixes its own addresses
// with local ones.
BackendConfig resolve_backend_config_with(EnvLookup lookup) {
  const std::string dev_base = dev_service_base();
  BackendConfig config;
  config.auth_domain = env_value_from(lookup, "VITE_COGNITO_DOMAIN", dev_auth_domain());
  // Derived from the domain just resolved, so it must come after that line; otherwise it would be
  // chosen from an empty domain and always be the development address.
  config.oauth_redirect_uri = redirect_uri_for_domain(config.auth_domain);
  config.oauth_client_id = env_value_from(lookup, "VITE_COGNITO_CLIENT_ID", k_dev_client_id);
  config.api_base = env_value_from(lookup, "VITE_API_BASE_URL", dev_base);
  config.billing_api_base = env_value_from(lookup, "VITE_BILLING_API_BASE_URL", dev_base);
  config.chat_api_base = env_value_from(lookup, "VITE_CHAT_API_BASE_URL", dev_base);
  config.contacts_api_base = env_value_from(lookup, "VITE_CONTACTS_API_BASE_URL", dev_base);
  config.integrations_api_base = env_value_from(lookup, "VITE_INTEGRATIONS_API_BASE_URL", dev_base);
  config.web_base = env_value_from(lookup, "VITE_WEB_BASE_URL", dev_base);
  return config;
}

BackendConfig resolve_backend_config() { return resolve_backend_config_with(&prod_env_table); }

// Fallbacks do not apply here, and the redirect address is read from the file, not derived from
// the domain.
std::expected<EndpointsFile, std::string> parse_endpoints(std::string_view json_text) {
  auto parsed = json::parse_strict(json_text);
  if (!parsed) return std::unexpected(fmt::format("endpoints: {}", parsed.error()));
  json::RecordReader reader(*parsed);
  EndpointsFile out;
  // A reference into the result, so the fields read below land directly in what is returned.
  BackendConfig& c = out.config;
  c.auth_domain = reader.required<std::string>("auth_domain");
  c.oauth_client_id = reader.required<std::string>("oauth_client_id");
  c.oauth_redirect_uri = reader.required<std::string>("oauth_redirect_uri");
  c.api_base = reader.required<std::string>("api_base");
  c.billing_api_base = reader.required<std::string>("billing_api_base");
  c.chat_api_base = reader.required<std::string>("chat_api_base");
  c.contacts_api_base = reader.required<std::string>("contacts_api_base");
  c.integrations_api_base = reader.required<std::string>("integrations_api_base");
  c.web_base = reader.required<std::string>("web_base");
  auto ca = reader.optional<std::string>("extra_ca_file");
  out.updater_endpoints = reader.optional<std::vector<std::string>>("updater_endpoints");
  out.updater_pubkey = reader.optional<std::string>("updater_pubkey");
  // The reader keeps its error state across the reads, so one check after the last field covers
  // them all. It must precede the return, since the fields mean nothing after a failed read.
  if (!reader.ok()) return std::unexpected(fmt::format("endpoints: {}", reader.error()));
  // An empty path is treated like an absent one and leaves extra_ca_file unset.
  if (ca && !ca->empty()) out.extra_ca_file = std::filesystem::path(*ca);
  return out;
}

std::expected<EndpointsFile, std::string> load_endpoints_file(const std::filesystem::path& path) {
  auto text = fs::read_file(path);
  // The message starts with "read" and the path, which tells an unreadable file from a malformed
  // one, whose message starts with "endpoints:".
  if (!text) return std::unexpected(fmt::format("read {}: {}", path.string(), text.error().message));
  return parse_endpoints(*text);
}

}  // namespace tallowmere::backend
