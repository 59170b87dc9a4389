// Drive files in chat: the URL rule, the Google token from the integrations
// API, the download from Google's host (the fake service stands in for it
// through a connect-to mapping and the test CA) and the staging.
#include <gtest/gtest.h>

#include "attachments_fixture.h"
#include "backend/provider_token.h"
#include "support/routes_google.h"

namespace tallowmere::test {
namespace {

// Two fake services take part: svc gives out the Google token and stores the staged file, while
// google serves the Drive download over TLS.
class DriveTest : public AttachmentsFixture {
 protected:
  void SetUp() override {
    AttachmentsFixture::SetUp();
    // The certificate must carry the Google host name, because the client checks it against the
    // host in the URL and not against the local address it really connects to.
    ASSERT_TRUE(google.start({.tls = true, .extra_dns_names = {std::string(backend::k_google_apis_host)}}).has_value());
    FakeGoogle::install(drive_fake, svc, google);
    auto settings = backend::backend_http_settings(google.ca_file());
    // The format is host:port:connect-host:connect-port. Only the connection is redirected; the
    // URL, the Host header and the name checked in TLS stay Google's.
    settings.connect_to.push_back(std::string(backend::k_google_apis_host) + ":443:127.0.0.1:" +
                                  std::to_string(google.port()));
    // Replaces the base fixture's HTTP client, and must happen before client() below, which hands
    // the current one to the new backend client.
    http = backend::HttpClient::create(settings).value();
    drive_client = client();
  }
  static std::string file_url(const std::string& id) {
    return "https://" + std::string(backend::k_google_apis_host) + "/drive/v3/files/" + id + "?alt=media";
  }
  // Runs the whole chain: check the URL, get a token, download, stage. The error is a finished
  // message for the user, not an AttachmentError.
  std::expected<backend::StagedAttachment, std::string> chip(const std::string& url, std::string mime = "text/plain",
                                                             std::string filename = "doc.txt") {
    return backend::drive_download_chip(*drive_client, url, mime, filename);
  }

  FakeService google;
  std::shared_ptr<FakeGoogle> drive_fake = std::make_shared<FakeGoogle>();
  // A reference into drive_fake, so it has to be declared after it.
  FakeGoogle& drive = *drive_fake;
  // One client, whose provider-token cache lives as long as it does.
  std::shared_ptr<backend::BackendClient> drive_client;
};

TEST_F(DriveTest, ADriveFileBecomesAStagedAttachment) {
  drive.put_file("abc", "drive bytes");
  // The odd case of the type and the empty name are deliberate inputs: both must come back
  // unchanged, the name as "" and not as null.
  auto staged = chip(file_url("abc"), "Text/Plain", "");
  ASSERT_TRUE(staged) << staged.error();
  EXPECT_EQ(backend::staged_attachment_json(*staged).dump(),
            R"({"id":"file-1","mimeType":"Text/Plain","sizeBytes":11,"filename":"","localPath":")" +
                (folder() / "file-1").string() + R"("})");
  EXPECT_EQ(files.object("file-1")->bytes, "drive bytes");
  auto token_requests = svc.requests("POST", "/integrations/google/token");
  ASSERT_EQ(token_requests.size(), 1u);
  // Two different tokens are in play. The service sees the user's access token, and Google sees
  // the token that the service issued.
  EXPECT_EQ(token_requests[0].bearer(), "acc-1");
  EXPECT_EQ(token_requests[0].body, "{}");
  auto downloads = google.requests("GET", "/drive/v3/files/abc");
  ASSERT_EQ(downloads.size(), 1u);
  EXPECT_EQ(downloads[0].bearer(), "g-0-1");
  EXPECT_EQ(downloads[0].header("host"), std::string(backend::k_google_apis_host));
  EXPECT_EQ(svc.requests("POST", "/chat/files/upload-url")[0].json()["filename"], "");

  // The token is cached for the next chip.
  ASSERT_TRUE(chip(file_url("abc")));
  EXPECT_EQ(drive.tokens_issued(), 1);
}

TEST_F(DriveTest, OnlyDriveUrlsAreFetched) {
  const std::string host(backend::k_google_apis_host);
  // The rule needs https, the exact host and a path under /drive/, so /drivex/ fails. Dot
  // segments, encoded dots, encoded slashes and backslashes are refused as written, even
  // "/drive/./", which would still resolve to a path under /drive/.
  for (const std::string& url : std::vector<std::string>{"http://" + host + "/drive/v3/files/a", "https://example.com/drive/v3/files/a",
                          "https://" + host + "/gmail/v1/users/me", "not a url", "https://" + host + "/drivex/a",
                          "file:///drive/a",
                          // Paths that leave /drive/ once resolved, here or by the server.
                          "https://" + host + "/drive/../gmail/v1/users/me", "https://" + host + "/drive/./v3/files/a",
                          "https://" + host + "/drive/v3/%2e%2e/%2E%2E/gmail/v1/users/me",
                          "https://" + host + "/drive/.%2e/gmail/v1", "https://" + host + "/drive/..%2Fgmail/v1",
                          "https://" + host + "/drive/%5c..%5cgmail", "https://" + host + "/drive\\..\\gmail/v1"}) {
    auto refused = chip(url);
    ASSERT_FALSE(refused) << url;
    EXPECT_EQ(refused.error(), "refusing to fetch a non-Drive URL") << url;
  }
  // Refusal comes before the token request, so a bad URL costs no traffic to either service.
  EXPECT_EQ(svc.request_count(), 0u);
  EXPECT_EQ(google.request_count(), 0u);
  // Host names are case-insensitive, so capitals alone don't make a URL foreign.
  EXPECT_TRUE(backend::is_drive_url("https://WWW.GOOGLEAPIS.COM/drive/v3/files/a"));
}

TEST_F(DriveTest, TokenFailures) {
  drive.connect(false);
  auto failed = chip(file_url("abc"));
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error(), "Google isn't connected — connect it in Integrations.");

  // One queued 500 is enough to fail the call. If the token request were repeated, it would get
  // the "not connected" answer again and the message would differ.
  svc.enqueue("POST", "/integrations/google/token", Reply::text(500, "boom"));
  failed = chip(file_url("abc"));
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error(), "Could not reach Google Drive: http 500");

  // Without an access token the token request can't be made, and this gets its own message. None
  // of the three failures goes on to contact Google.
  ASSERT_TRUE(store->remove("access_token"));
  failed = chip(file_url("abc"));
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error(), "Google sign-in expired — reconnect Google in Integrations.");
  EXPECT_EQ(google.request_count(), 0u);
}

TEST_F(DriveTest, ARejectedTokenEmptiesTheCache) {
  drive.put_file("abc", "x");
  ASSERT_TRUE(chip(file_url("abc")));
  drive.revoke_tokens();
  // The cached token is sent and rejected. The call fails without asking for another, so the count
  // stays at 1, but it drops the token from the cache.
  auto failed = chip(file_url("abc"));
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error(), "Drive rejected our token. Reconnect Google in Integrations.");
  EXPECT_EQ(drive.tokens_issued(), 1);
  // The next chip asks for a fresh token and succeeds.
  ASSERT_TRUE(chip(file_url("abc")));
  EXPECT_EQ(drive.tokens_issued(), 2);
}

TEST_F(DriveTest, DownloadFailures) {
  struct Case {
    std::string name;
    std::function<void(FakeService&)> script;
    std::string error;
    // Downloads expected at Google: a 503 is tried three times, while a 404 or a 400 is final at
    // once. For the 503 and the 400 the reply body is added to the message.
    std::size_t attempts;
  };
  const std::vector<Case> cases = {
      {"not found", {}, "Drive file not found.", 1},
      {"503 three times", [](FakeService& g) {
         for (int i = 0; i < 3; ++i) g.enqueue("GET", "/drive/v3/files/{id}", Reply::text(503, "busy"));
       }, "Drive download failed: http 503: busy", 3},
      {"400 once", [](FakeService& g) { g.enqueue("GET", "/drive/v3/files/{id}", Reply::text(400, "bad")); },
       "Drive download failed: http 400: bad", 1},
  };
  for (const auto& item : cases) {
    google.clear();
    if (item.script) item.script(google);
    auto failed = chip(file_url("missing"));
    ASSERT_FALSE(failed) << item.name;
    EXPECT_EQ(failed.error(), item.error) << item.name;
    EXPECT_EQ(google.requests("GET", "/drive/v3/files/missing").size(), item.attempts) << item.name;
  }
  // The service log isn't cleared in the loop, so this covers all three cases: nothing is staged
  // unless the download succeeded.
  EXPECT_EQ(svc.requests("POST", "/chat/files/upload-url").size(), 0u);
}

TEST_F(DriveTest, StagingFailuresBecomeMessages) {
  drive.put_file("abc", "x");
  struct Case {
    std::string name;
    std::string mime;
    std::function<void(FakeService&)> script;
    std::string error;
  };
  // The status appears in the message when there is one, including 0 for a dropped connection. An
  // empty finalize reply gives an error without a status, so the bracketed part is left out.
  const std::vector<Case> cases = {
      {"blocked type", "application/x-msdownload", {}, "That file type can't be attached."},
      {"PUT dropped", "text/plain", [](FakeService& s) {
         for (int i = 0; i < 2; ++i) s.enqueue("PUT", "/objects/{id}", Reply::dropped());  // libcurl resends once
       },
       "Couldn't stage the Drive file (HTTP 0)."},
      {"finalize failed", "text/plain",
       [](FakeService& s) { s.enqueue("POST", "/chat/files/{id}/finalize", Reply::empty(204)); },
       "Couldn't stage the Drive file."},
      {"issue 400", "text/plain",
       [](FakeService& s) { s.enqueue("POST", "/chat/files/upload-url", Reply::text(400, "no")); },
       "Couldn't stage the Drive file (HTTP 400)."},
  };
  for (const auto& item : cases) {
    svc.clear();
    if (item.script) item.script(svc);
    auto failed = chip(file_url("abc"), item.mime);
    ASSERT_FALSE(failed) << item.name;
    EXPECT_EQ(failed.error(), item.error) << item.name;
    // A refused type is refused after the download and before any upload request.
    if (item.name == "blocked type") {
      EXPECT_EQ(svc.requests("POST", "/chat/files/upload-url").size(), 0u);
    }
  }
}

TEST_F(DriveTest, SizeLimit) {
  // The limit is inclusive: exactly this many bytes are staged, and one byte more is refused
  // further down.
  drive.put_file("at-limit", std::string(backend::k_attachment_max_bytes, 'd'));
  auto staged = chip(file_url("at-limit"), "application/octet-stream");
  ASSERT_TRUE(staged) << staged.error();
  EXPECT_EQ(staged->size_bytes, backend::k_attachment_max_bytes);
  // Replaces the large body, which isn't requested again, before the next large one is stored.
  drive.put_file("at-limit", "");
  // Forgets the upload made by the first file, so the zero below speaks for the oversized one.
  svc.clear();
  drive.put_file("over", std::string(backend::k_attachment_max_bytes + 1, 'd'));
  auto refused = chip(file_url("over"), "application/octet-stream");
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error(), "Drive file is too large to attach (max 100 MB).");
  EXPECT_EQ(svc.requests("POST", "/chat/files/upload-url").size(), 0u);
}

}  // namespace
}  // namespace tallowmere::test
