// Tokens from the sign-in provider and legacy token files are outside input:
// decoding them must never crash, whatever the bytes.
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "backend/auth.h"
#include "backend/secret_store.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  if (auto payload = tallowmere::backend::decode_jwt_payload(text)) {
    if (!payload->is_object()) __builtin_trap();
  }
  (void)tallowmere::backend::legacy_token_matches_client(std::optional<std::string>(text), "client");
  (void)tallowmere::backend::parse_secret_map(text);
  return 0;
}
