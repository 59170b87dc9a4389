// Google's API hosts. They are fixed in the program: provider tokens go to
// these hosts and nowhere else. Tests reach stand-ins for them through the
// HTTP client's connect-to mappings and a test authority, which only a test
// run can set.
#pragma once

#include <expected>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

namespace tallowmere::backend {

// Calendar and Drive (and Drive files in chat).
inline constexpr std::string_view k_google_apis_host = "www.googleapis.com";
// Gmail settings.
inline constexpr std::string_view k_gmail_api_host = "gmail.googleapis.com";

// "https://{host}{path}".
inline std::string google_url(std::string_view host, std::string_view path_and_query) {
  std::string url = "https://";
  url.append(host);
  url.append(path_and_query);
  return url;
}

// The connect-to mappings for the HTTP client that send Google's API hosts
// to the "google_api_address" ("HOST:PORT") of an endpoints file (the
// headless driver's --endpoints); none when the file names no address.
std::expected<std::vector<std::string>, std::string> google_connect_to_from_endpoints(const std::filesystem::path& file);

}  // namespace tallowmere::backend
