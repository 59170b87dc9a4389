/*
 * Start-up wiring for the service client: secrets come first, then HTTP, then the client, and last
 * the two repairs that need a finished client. Both stores in play wrap one SecretFile, so the
 * returned backend and the client work on the same secrets.
 */
#include "backend/setup.h"

#include <utility>

#include "backend/auth.h"

namespace tallowmere::backend {

std::expected<BackendSetup, std::string> setup_backend(BackendSetupOptions options) {
  std::shared_ptr<SecretFile> file = options.secret_file ? options.secret_file : process_secret_file();
  // Copied out because options.config is moved into the client below, while the token import still
  // needs the id afterwards.
  const std::string client_id = options.config.oauth_client_id;

  auto scoped = open_secret_store(client_id, file);
  adopt_legacy_flat_keys(*scoped, *scoped->inner(), client_id);

  HttpSettings settings = backend_http_settings(std::move(options.extra_ca_file));
  settings.connect_to = std::move(options.connect_to);
  auto http = HttpClient::create(std::move(settings));
  if (!http) return std::unexpected(std::move(http.error()));

  auto client = BackendClient::create({.config = std::move(options.config),
                                       .http = std::move(*http),
                                       .store = scoped,
                                       .clock = std::move(options.clock),
                                       .rng = std::move(options.rng)});
  auto token_file = options.legacy_token_file ? options.legacy_token_file : legacy_token_file_path();
  import_legacy_token_file(*client, client_id, std::move(token_file));
  sync_account_id(*client);

  return BackendSetup{std::make_shared<FileSecretStore>(file), std::move(client)};
}

}  // namespace tallowmere::backend
