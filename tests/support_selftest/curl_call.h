// Plain libcurl calls for checking the fake service itself (the program's
// own client is tested against the fake elsewhere).
#pragma once

#include <curl/curl.h>

#include <filesystem>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "support/fake_service.h"

namespace tallowmere::test {

struct CurlCall {
  std::string method = "GET";
  std::string url;
  std::vector<std::string> headers;
  std::string body;
  std::filesystem::path ca_file;
  std::vector<std::string> connect_to;
  long timeout_ms = 10'000;
  // Sees every piece of the body as it arrives; false aborts the transfer.
  std::function<bool(std::string_view)> on_data;
};

struct CurlResult {
  CURLcode code = CURLE_OK;
  long status = 0;
  std::string body;
  HeaderMap headers;
};

CurlResult perform(const CurlCall& call);

}  // namespace tallowmere::test
