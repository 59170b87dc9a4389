// libcurl, the PulseAudio client, the address-book libraries, libcrypto and
// ONNX Runtime are opened on first use: the program must not load them at exec, and every call must reach the real library
// with its arguments intact (the variadic option calls included).
#include <gtest/gtest.h>

#include <array>
#include <cstdio>
#include <filesystem>
#include <memory>
#include <string>

#include <curl/curl.h>
#include <pulse/def.h>
#include <pulse/error.h>
#include <pulse/sample.h>

#include "support/fake_service.h"

namespace tallowmere {
namespace {

std::string run_capture(const std::string& command) {
  std::unique_ptr<FILE, int (*)(FILE*)> pipe(::popen(command.c_str(), "r"), ::pclose);
  if (!pipe) return {};
  std::string out;
  std::array<char, 4096> buffer{};
  while (auto n = std::fread(buffer.data(), 1, buffer.size(), pipe.get())) out.append(buffer.data(), n);
  return out;
}

TEST(OnDemandLibraries, TheProgramDoesNotLoadThemAtExec) {
  const auto program = std::filesystem::path(TALLOWMERE_BINARY_DIR) / "tallowmere";
  ASSERT_TRUE(std::filesystem::exists(program)) << program;
  // Every library the loader maps before main, direct or not.
  const auto loaded = run_capture("ldd '" + program.string() + "' 2>&1");
  ASSERT_NE(loaded.find("libc.so"), std::string::npos) << loaded;
  for (const char* library : {"libcurl", "libpulse", "libpulse-simple", "libebook", "libedataserver", "libcamel",
                              "libcrypto", "libonnxruntime"}) {
    EXPECT_EQ(loaded.find(library), std::string::npos) << library << " is loaded at exec:\n" << loaded;
  }
}

size_t collect(char* data, size_t size, size_t count, void* out) {
  static_cast<std::string*>(out)->append(data, size * count);
  return size * count;
}

// One request that passes each kind of option argument: numbers (long),
// sizes (curl_off_t), strings, lists, callbacks, data pointers, a shared
// handle, and the integer lock kinds of the share options.
TEST(OnDemandLibraries, CurlCallsReachTheServiceWithEachKindOfArgument) {
  test::FakeService service;
  ASSERT_TRUE(service.start().has_value());
  service.on("POST", "/echo", [](const test::RecordedRequest& request) {
    return test::Reply::text(201, "got " + request.body);
  });

  ASSERT_EQ(curl_global_init(CURL_GLOBAL_DEFAULT), CURLE_OK);
  CURLSH* share = curl_share_init();
  ASSERT_NE(share, nullptr);
  EXPECT_EQ(curl_share_setopt(share, CURLSHOPT_SHARE, CURL_LOCK_DATA_DNS), CURLSHE_OK);
  EXPECT_EQ(curl_share_setopt(share, CURLSHOPT_SHARE, CURL_LOCK_DATA_CONNECT), CURLSHE_OK);
  // A lock kind that does not exist is refused, not read as something else.
  EXPECT_EQ(curl_share_setopt(share, CURLSHOPT_SHARE, 999), CURLSHE_BAD_OPTION);

  CURL* easy = curl_easy_init();
  ASSERT_NE(easy, nullptr);
  const std::string url = service.base_url() + "/echo";
  const std::string body = "hello, and the rest is not sent";
  curl_slist* headers = curl_slist_append(nullptr, "X-Probe: on-demand");
  ASSERT_NE(headers, nullptr);
  std::string reply;
  EXPECT_EQ(curl_easy_setopt(easy, CURLOPT_URL, url.c_str()), CURLE_OK);
  EXPECT_EQ(curl_easy_setopt(easy, CURLOPT_SHARE, share), CURLE_OK);
  EXPECT_EQ(curl_easy_setopt(easy, CURLOPT_POST, 1L), CURLE_OK);
  EXPECT_EQ(curl_easy_setopt(easy, CURLOPT_POSTFIELDS, body.data()), CURLE_OK);
  EXPECT_EQ(curl_easy_setopt(easy, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(5)), CURLE_OK);
  EXPECT_EQ(curl_easy_setopt(easy, CURLOPT_HTTPHEADER, headers), CURLE_OK);
  EXPECT_EQ(curl_easy_setopt(easy, CURLOPT_WRITEFUNCTION, &collect), CURLE_OK);
  EXPECT_EQ(curl_easy_setopt(easy, CURLOPT_WRITEDATA, &reply), CURLE_OK);
  EXPECT_EQ(curl_easy_setopt(easy, CURLOPT_TIMEOUT_MS, 20000L), CURLE_OK);
  ASSERT_EQ(curl_easy_perform(easy), CURLE_OK);

  long status = 0;
  curl_off_t uploaded = 0;
  EXPECT_EQ(curl_easy_getinfo(easy, CURLINFO_RESPONSE_CODE, &status), CURLE_OK);
  EXPECT_EQ(curl_easy_getinfo(easy, CURLINFO_SIZE_UPLOAD_T, &uploaded), CURLE_OK);
  EXPECT_EQ(status, 201);
  EXPECT_EQ(uploaded, 5);
  EXPECT_EQ(reply, "got hello");
  ASSERT_EQ(service.requests().size(), 1u);
  EXPECT_EQ(service.requests()[0].body, "hello");
  EXPECT_EQ(service.requests()[0].header("x-probe"), "on-demand");

  // After a reset the handle keeps nothing: no URL, so nothing is sent.
  curl_easy_reset(easy);
  EXPECT_EQ(curl_easy_perform(easy), CURLE_URL_MALFORMAT);
  EXPECT_STREQ(curl_easy_strerror(CURLE_URL_MALFORMAT), "URL using bad/illegal format or missing URL");

  curl_easy_cleanup(easy);
  curl_slist_free_all(headers);
  EXPECT_EQ(curl_share_cleanup(share), CURLSHE_OK);
  EXPECT_EQ(service.requests().size(), 1u);
}

TEST(OnDemandLibraries, PulseAudioCallsReachTheLibraryWithTheirArguments) {
  const pa_sample_spec mono16k{PA_SAMPLE_S16LE, 16000, 1};
  const pa_sample_spec stereo48k{PA_SAMPLE_FLOAT32LE, 48000, 2};
  const pa_sample_spec no_channels{PA_SAMPLE_S16LE, 16000, 0};
  EXPECT_EQ(pa_sample_spec_valid(&mono16k), 1);
  EXPECT_EQ(pa_sample_spec_valid(&no_channels), 0);
  // 10 ms: 160 frames of 2 bytes, and 480 frames of 2 × 4 bytes.
  EXPECT_EQ(pa_usec_to_bytes(10'000, &mono16k), 320u);
  EXPECT_EQ(pa_usec_to_bytes(10'000, &stereo48k), 3840u);
  EXPECT_STREQ(pa_sample_format_to_string(PA_SAMPLE_FLOAT32LE), "float32le");
  EXPECT_STREQ(pa_strerror(PA_ERR_ACCESS), "Access denied");
}

}  // namespace
}  // namespace tallowmere
