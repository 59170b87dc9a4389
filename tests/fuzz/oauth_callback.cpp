// The sign-in callback URL arrives from outside (any program can open a
// link of our scheme): checking it must never crash, never store anything
// and never consume an attempt it did not get past the scheme and host for.
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string_view>

#include "backend/sign_in.h"
#include "platform/secret.h"
#include "util/clock.h"

using namespace tallowmere;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  static auto store = std::make_shared<platform::sim::SimSecretBackend>();
  static auto client = backend::BackendClient::create(
      {.config = {"id.example", "client", "tallowmere://auth", "", "", "", "", "", ""},
       .http = nullptr,
       .store = store,
       .clock = std::make_shared<VirtualClock>()});
  // An attempt started long ago: every path ends before the token request,
  // so no HTTP client is needed.
  client->set_pending_handoff({"state", "nonce", "verifier", 0});
  const std::string_view url(reinterpret_cast<const char*>(data), size);
  auto outcome = backend::exchange_oauth_callback(*client, url, {});
  if (outcome.has_value()) __builtin_trap();
  if (!outcome.error().starts_with("oauth: ")) __builtin_trap();
  if (!store->entries().empty()) __builtin_trap();
  return 0;
}
