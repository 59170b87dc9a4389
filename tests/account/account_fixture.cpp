/*
 * Builds the surroundings in which account tests run: a TLS fake service, an HTTP client given
 * that service's CA file, and a backend client wrapped in an AppState. SetUp starts the service
 * first, because the CA file and the base URL are taken from it afterwards. Tests then call
 * invoke(), which runs a command body directly on the current `state`, and compare failures
 * through rejection_text().
 */
#include "account_fixture.h"

#include <variant>

#include "util/crypto.h"

namespace tallowmere::test {

std::string make_jwt(const nlohmann::json& claims) {
  return base64url_encode(std::string_view(R"({"alg":"none"})")) + "." + base64url_encode(claims.dump()) + ".s";
}

void AccountFixture::SetUp() {
  ASSERT_TRUE(svc.start({.tls = true}).has_value());
  auto made = backend::HttpClient::create(backend::backend_http_settings(svc.ca_file()));
  ASSERT_TRUE(made.has_value()) << made.error();
  http = *made;
  rebuild(config());
  // The shell keeps its first state; tests that rebuild use `state`
  // directly.
  shell.manage(state);
}

backend::BackendConfig AccountFixture::config() const {
  const std::string base = svc.base_url();
  return backend::BackendConfig{svc.host_and_port(), "client-1", "tallowmere://auth", base, base, base,
                                base,                base,       base};
}

void AccountFixture::rebuild(backend::BackendConfig cfg) {
  // The new client shares `store`, `clock` and `http` with the old one, so stored tokens outlive a
  // rebuild. The state has to follow, since it is built around the client.
  client = backend::BackendClient::create({.config = std::move(cfg), .http = http, .store = store, .clock = clock});
  state = std::make_shared<app::AppState>(platform::sim::make_platform(), client);
}

void AccountFixture::sign_in(std::string sub, std::optional<std::string> email) {
  nlohmann::json claims = {{"sub", sub}, {"given_name", "Ann"}, {"name", "Ann Lee"}};
  // nullopt leaves the claim out, while "" produces a claim that is present but empty.
  if (email) claims["email"] = *email;
  backend::store_tokens(*client, "access-1", make_jwt(claims), "refresh-1", 3600);
}

ipc::Reply AccountFixture::invoke(std::string_view name, nlohmann::json args) {
  const ipc::CommandRow* row = ipc::find_command(name);
  if (row == nullptr) return ipc::reject("no such command");
  ipc::Payload payload = std::move(args);
  auto read = ipc::read_args(name, row->params, payload);
  if (!read) return ipc::reject(read.error());
  ipc::Call call(name, "main", shell, state, *read, ipc::Responder());
  return row->body(call);
}

std::string AccountFixture::rejection_text(const ipc::Reply& reply) {
  // An unexpected success becomes text too, so a comparison with the expected rejection fails and
  // shows the value.
  if (reply.has_value()) return "<resolved " + json::dump(*reply) + ">";
  const auto* text = std::get_if<std::string>(&reply.error());
  return text ? *text : std::string("<shaped rejection>");
}

}  // namespace tallowmere::test
