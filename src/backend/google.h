// Google's API hosts. They are fixed in the program: provider tokens go to
// these hosts and nowhere else. Tests reach stand-ins for them through the
// HTTP client's connect-to mappings and a test authority, which only a test
// run can set.
#pragma once

#include <string>
#include <string_view>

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

}  // namespace tallowmere::backend
