// Base64 arrives from the web UI (attachments), from tokens and from cards.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "util/crypto.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  // Decoding is canonical: whatever is accepted is exactly what the encoder
  // would have written for those bytes.
  if (auto bytes = tallowmere::base64_decode(text)) {
    if (tallowmere::base64_encode(*bytes) != text) std::abort();
  }
  if (auto bytes = tallowmere::base64url_decode(text, tallowmere::Base64Padding::Forbidden)) {
    if (tallowmere::base64url_encode(*bytes) != text) std::abort();
  }
  return 0;
}
