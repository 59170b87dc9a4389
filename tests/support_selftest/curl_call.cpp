/*
 * Runs one blocking HTTP exchange on a fresh libcurl handle and returns the curl code, status,
 * headers and body together. Both callbacks reach the result and the call through one struct on
 * the stack. A failed transfer raises no test failure here; the caller judges the returned code.
 */
#include "support_selftest/curl_call.h"

#include <gtest/gtest.h>

namespace tallowmere::test {

CurlResult perform(const CurlCall& call) {
  // A function-local static is set up once even when several threads arrive together, so curl's
  // global set-up is not repeated.
  static const bool initialised = curl_global_init(CURL_GLOBAL_DEFAULT) == CURLE_OK;
  EXPECT_TRUE(initialised);
  CurlResult result;
  CURL* curl = curl_easy_init();
  curl_slist* headers = nullptr;
  for (const auto& h : call.headers) headers = curl_slist_append(headers, h.c_str());
  curl_slist* connect_to = nullptr;
  for (const auto& c : call.connect_to) connect_to = curl_slist_append(connect_to, c.c_str());

  struct Sink {
    CurlResult* result;
    const CurlCall* call;
  } sink{&result, &call};
  // The unary plus turns the lambda into a plain function pointer, which the variadic
  // curl_easy_setopt needs.
  auto write = +[](char* data, size_t size, size_t count, void* user) -> size_t {
    auto* s = static_cast<Sink*>(user);
    std::string_view piece(data, size * count);
    s->result->body.append(piece);
    // Returning a short count makes curl abort with CURLE_WRITE_ERROR; the refused piece is
    // already in the body.
    if (s->call->on_data && !s->call->on_data(piece)) return 0;
    return size * count;
  };
  auto header = +[](char* data, size_t size, size_t count, void* user) -> size_t {
    auto* s = static_cast<Sink*>(user);
    std::string line(data, size * count);
    // A status line such as "HTTP/1.1 200 OK" has no colon and is skipped.
    if (auto colon = line.find(':'); colon != std::string::npos) {
      std::string value = line.substr(colon + 1);
      while (!value.empty() && (value.front() == ' ')) value.erase(0, 1);
      while (!value.empty() && (value.back() == '\r' || value.back() == '\n')) value.pop_back();
      s->result->headers.emplace(line.substr(0, colon), value);
    }
    return size * count;
  };

  curl_easy_setopt(curl, CURLOPT_URL, call.url.c_str());
  curl_easy_setopt(curl, CURLOPT_CUSTOMREQUEST, call.method.c_str());
  // CUSTOMREQUEST changes just the method word; POSTFIELDS makes curl send a body, even an empty
  // one.
  if (!call.body.empty() || call.method == "POST" || call.method == "PUT" || call.method == "PATCH") {
    curl_easy_setopt(curl, CURLOPT_POSTFIELDS, call.body.c_str());
    curl_easy_setopt(curl, CURLOPT_POSTFIELDSIZE, static_cast<long>(call.body.size()));
  }
  curl_easy_setopt(curl, CURLOPT_HTTPHEADER, headers);
  curl_easy_setopt(curl, CURLOPT_CONNECT_TO, connect_to);
  if (!call.ca_file.empty()) curl_easy_setopt(curl, CURLOPT_CAINFO, call.ca_file.c_str());
  curl_easy_setopt(curl, CURLOPT_TIMEOUT_MS, call.timeout_ms);
  curl_easy_setopt(curl, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, write);
  curl_easy_setopt(curl, CURLOPT_WRITEDATA, &sink);
  curl_easy_setopt(curl, CURLOPT_HEADERFUNCTION, header);
  curl_easy_setopt(curl, CURLOPT_HEADERDATA, &sink);
  result.code = curl_easy_perform(curl);
  curl_easy_getinfo(curl, CURLINFO_RESPONSE_CODE, &result.status);
  curl_easy_cleanup(curl);
  // curl does not copy these lists, so they are freed after the transfer.
  curl_slist_free_all(headers);
  curl_slist_free_all(connect_to);
  return result;
}


}  // namespace tallowmere::test
