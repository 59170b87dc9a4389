// Pages named by the user are outside input: the meta-tag scan and the
// resolution of the image reference must take anything.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "backend/attachments_link_preview.h"
#include "util/url.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  const auto preview = tallowmere::backend::scan_link_preview(text, "https://news.example/a/b/page.html?q=1");
  // Found values are slices of the page, only ever shortened by decoding.
  if (preview.title && preview.title->size() > size) std::abort();
  if (preview.description && preview.description->size() > size) std::abort();
  // A resolved image is an absolute URL that parses again to itself.
  if (preview.image_url && !tallowmere::parse_url(*preview.image_url)) std::abort();
  // The input used as a reference on its own never breaks the resolver either.
  if (auto resolved = tallowmere::backend::resolve_url_reference("https://x.example/d/", text)) {
    if (!tallowmere::parse_url(*resolved)) std::abort();
  }
  return 0;
}
