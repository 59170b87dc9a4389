// Deep links arrive on the command line from any program that opens a
// tallowmere:// URL, and launches arrive over the single-instance socket.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>
#include <vector>

#include "app/deep_link.h"
#include "platform/single_instance.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  // Normalising is idempotent.
  if (auto url = tallowmere::app::normalise_url(text)) {
    auto again = tallowmere::app::normalise_url(*url);
    if (!again || *again != *url) std::abort();
  }
  const std::vector<std::string> schemes{"tallowmere", "tallowmere-dev"};
  const std::vector<std::string> args{"tallowmere", std::string(text)};
  if (auto link = tallowmere::app::deep_link_from_args(args, schemes)) {
    if (!link->starts_with("tallowmere")) std::abort();
  }
  // A decoded launch encodes back to something that decodes the same.
  if (auto launch = tallowmere::platform::SingleInstance::decode(text)) {
    auto back = tallowmere::platform::SingleInstance::decode(tallowmere::platform::SingleInstance::encode(*launch));
    if (!back || back->args != launch->args || back->cwd != launch->cwd) std::abort();
  }
  return 0;
}
