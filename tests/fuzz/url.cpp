// Deep links and callback URLs come from outside the program.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "util/text.h"
#include "util/url.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  if (auto url = tallowmere::parse_url(text)) {
    // The parts are slices of the input, so they can never be longer.
    if (url->scheme.empty() || url->path.size() > size || url->host.size() > size) std::abort();
    if (url->query) {
      for (const auto& [name, value] : tallowmere::query_params(*url->query)) {
        if (!tallowmere::is_valid_utf8(name) || !tallowmere::is_valid_utf8(value)) std::abort();
      }
    }
  }
  if (auto decoded = tallowmere::percent_decode(text)) {
    // Re-encoding and decoding again gives the same bytes.
    if (tallowmere::percent_decode(tallowmere::percent_encode_segment(*decoded)) != decoded) std::abort();
  }
  return 0;
}
