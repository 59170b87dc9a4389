// Feeds arbitrary bytes to the strict JSON reader. Whatever it accepts must
// survive a round trip through the writer unchanged, and both readers must
// agree on whether a text is JSON.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "util/json.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  namespace json = tallowmere::json;
  const std::string_view text(reinterpret_cast<const char*>(data), size);

  auto sorted = json::parse_strict(text);
  auto ordered = json::parse_strict_ordered(text);
  if (sorted.has_value() != ordered.has_value()) std::abort();
  if (!sorted) return 0;

  const std::string written = json::dump(*sorted);
  auto again = json::parse_strict(written);
  if (!again || *again != *sorted) std::abort();
  if (json::dump(*again) != written) std::abort();

  auto ordered_again = json::parse_strict_ordered(json::dump(*ordered));
  if (!ordered_again || *ordered_again != *ordered) std::abort();
  (void)json::dump_pretty(*sorted);
  return 0;
}
