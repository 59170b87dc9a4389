/*
 * Reads an endpoints file and turns its optional google_api_address into libcurl connect-to
 * mappings, one for each of the two Google API hosts.
 */
#include "backend/google.h"

#include <fmt/format.h>

#include "util/fs.h"
#include "util/json.h"

namespace tallowmere::backend {

std::expected<std::vector<std::string>, std::string> google_connect_to_from_endpoints(const std::filesystem::path& file) {
  auto text = fs::read_file(file);
  if (!text) return std::unexpected(fmt::format("read {}: {}", file.string(), text.error().message));
  auto parsed = json::parse_strict(*text);
  if (!parsed) return std::unexpected(fmt::format("endpoints: {}", parsed.error()));
  json::RecordReader reader(*parsed);
  auto address = reader.optional<std::string>("google_api_address");
  if (!reader.ok()) return std::unexpected(fmt::format("endpoints: {}", reader.error()));
  if (!address) return std::vector<std::string>{};
  // HOST:PORT and nothing else: a comma or a blank could add a mapping of
  // its own.
  const auto colon = address->rfind(':');
  const bool plain = colon != std::string::npos && colon > 0 && colon + 1 < address->size() &&
                     address->find_first_of(":,; \t\r\n") == colon &&
                     address->find_first_not_of("0123456789", colon + 1) == std::string::npos;
  if (!plain) return std::unexpected(std::string("endpoints: google_api_address must be HOST:PORT"));
  std::vector<std::string> out;
  for (std::string_view host : {k_google_apis_host, k_gmail_api_host}) {
    out.push_back(fmt::format("{}:443:{}", host, *address));
  }
  return out;
}

}  // namespace tallowmere::backend
