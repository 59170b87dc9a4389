// Resolving attachments: from the folder without a request, downloaded once
// through the presigned URL when missing, and every failure as the
// command's error.
#include <gtest/gtest.h>

#include <algorithm>

#include "attachments_fixture.h"
#include "support/full_disk.h"
#include "util/crypto.h"

namespace tallowmere::test {
namespace {

// How often a failing connection is tried is the transport classifier's and
// libcurl's business; such a case checks only the outcome.
constexpr std::size_t k_any = static_cast<std::size_t>(-1);

// Comparing the whole serialised error also pins the key order and the difference between a null
// and a zero httpStatus.
std::string json_text(const backend::AttachmentError& error) { return backend::attachment_error_json(error).dump(); }

class DownloadTest : public AttachmentsFixture {
 protected:
  // Stores an object at the service only. Nothing is written to the attachments folder, so the
  // first resolve has to download it.
  void put(const std::string& id, std::string bytes, std::string mime = "text/plain",
           std::optional<std::string> filename = "notes.txt") {
    files.put_object(id, FakeFileStore::Object{std::move(mime), std::move(bytes), std::move(filename), true});
  }
};

TEST_F(DownloadTest, DownloadsOnceThenAnswersFromTheFolder) {
  // The length is passed explicitly because the data contains a zero byte at offset 8, where a
  // plain C string would end.
  const std::string bytes("\x89PNG\r\n\x1a\n\x00\x01", 10);
  put("img-1", bytes, "image/png", "shot.png");
  auto c = client();
  auto resolved = backend::resolve_attachment(*c, "img-1");
  ASSERT_TRUE(resolved) << json_text(resolved.error());
  EXPECT_EQ(backend::resolved_attachment_json(*resolved).dump(),
            R"({"mimeType":"image/png","sizeBytes":10,"filename":"shot.png","assetUrl":"data:image/png;base64,)" +
                base64_encode(std::string_view(bytes)) + R"("})");
  // The first step asks the chat API for a download URL, using the access token. The second step
  // fetches that URL without an authorization header, so the token isn't passed on to the object
  // store.
  auto issue = svc.requests("POST", "/chat/files/img-1/download-url");
  ASSERT_EQ(issue.size(), 1u);
  EXPECT_EQ(issue[0].bearer(), "acc-1");
  EXPECT_EQ(issue[0].body, "{}");
  auto fetch = svc.requests("GET", "/objects/img-1");
  ASSERT_EQ(fetch.size(), 1u);
  EXPECT_EQ(fetch[0].header("authorization"), std::nullopt);
  EXPECT_EQ(fs::read_file(folder() / "img-1").value(), bytes);
  // Type, size and name are kept in a sidecar beside the bytes, which is what lets the second
  // resolve answer without asking the service.
  EXPECT_EQ(backend::read_attachment_meta("img-1"), (backend::ChatAttachmentMeta{"image/png", 10, "shot.png"}));

  // Empties the request log, so the count of zero below covers the second resolve alone.
  svc.clear();
  auto again = backend::resolve_attachment(*c, "img-1");
  ASSERT_TRUE(again);
  EXPECT_EQ(again->asset_url, resolved->asset_url);
  EXPECT_EQ(svc.request_count(), 0u);
}

// The size limit is inclusive: an image of exactly the limit is inlined and one byte more is not.
// The type is compared case-sensitively, so "Image/PNG" gets no data URL even at 4 bytes.
TEST_F(DownloadTest, DataUrlOnlyForSmallImagesByTheirExactType) {
  struct Case {
    std::uint64_t size;
    std::string mime;
    bool inline_url;
  };
  const std::vector<Case> cases = {
      {backend::k_attachment_inline_image_max_bytes, "image/png", true},
      {backend::k_attachment_inline_image_max_bytes + 1, "image/png", false},
      {4, "Image/PNG", false},
      {4, "application/pdf", false},
  };
  auto c = client();
  int n = 0;
  for (const auto& item : cases) {
    const std::string id = "f" + std::to_string(++n);
    // Writing both the file and its sidecar makes the attachment complete on disk. Without the
    // sidecar the client would ask the service for the details and the final request count would
    // not be zero.
    ASSERT_TRUE(backend::write_private_file(backend::attachments_dir() / id, std::string(item.size, 'x')));
    backend::write_attachment_meta(id, {item.mime, item.size, std::nullopt});
    auto resolved = backend::resolve_attachment(*c, id);
    ASSERT_TRUE(resolved) << id;
    EXPECT_EQ(resolved->mime_type, item.mime);
    EXPECT_EQ(resolved->size_bytes, item.size);
    EXPECT_EQ(resolved->asset_url.has_value(), item.inline_url) << id;
    if (item.inline_url) {
      // The content is all 'x', and "xxx" encodes to "eHh4" in base64.
      EXPECT_TRUE(resolved->asset_url->starts_with("data:image/png;base64,eHh4"));
    }
  }
  EXPECT_EQ(svc.request_count(), 0u);
}

TEST_F(DownloadTest, APresentFileWithoutSidecar) {
  auto c = client();
  ASSERT_TRUE(backend::write_private_file(backend::attachments_dir() / "scan.pdf", "%PDF"));
  // The 500 is retried and the retry gets the 404. Both replies have to be used up by the first
  // resolve, or the second one below would meet the 404.
  svc.enqueue("POST", "/chat/files/scan.pdf/download-url", Reply::json(500, {{"e", "x"}}));
  svc.enqueue("POST", "/chat/files/scan.pdf/download-url", Reply::json(404, {{"e", "x"}}));
  auto resolved = backend::resolve_attachment(*c, "scan.pdf");
  ASSERT_TRUE(resolved);
  // With no details from the service, the type comes from the .pdf extension, the size from the 4
  // bytes on disk, and the name stays null.
  EXPECT_EQ(backend::resolved_attachment_json(*resolved).dump(),
            R"({"mimeType":"application/pdf","sizeBytes":4,"filename":null,"assetUrl":null})");
  EXPECT_EQ(svc.requests("GET", "/objects/scan.pdf").size(), 0u);

  // Later the service knows it: the sidecar is written, the bytes are not fetched again.
  put("scan.pdf", "different bytes", "application/pdf", "Scan.pdf");
  resolved = backend::resolve_attachment(*c, "scan.pdf");
  ASSERT_TRUE(resolved);
  EXPECT_EQ(resolved->filename, "Scan.pdf");
  // The size is now the service's figure for "different bytes", 15, although the file on disk
  // still holds 4 bytes.
  EXPECT_EQ(resolved->size_bytes, 15u);
  EXPECT_EQ(fs::read_file(folder() / "scan.pdf").value(), "%PDF");
  EXPECT_EQ(svc.requests("GET", "/objects/scan.pdf").size(), 0u);

  // Without an access token a present file still resolves.
  ASSERT_TRUE(store->remove("access_token"));
  ASSERT_TRUE(backend::write_private_file(backend::attachments_dir() / "other", "x"));
  EXPECT_TRUE(backend::resolve_attachment(*c, "other"));
}

TEST_F(DownloadTest, Failures) {
  struct Case {
    std::string name;
    std::string id;
    // Queues replies for the case; when empty, the fake service answers as usual.
    std::function<void(FakeService&)> script;
    std::string error;
    std::size_t issues, fetches;
  };
  // A null httpStatus marks an id refused before any request or an issue reply that couldn't be
  // decoded. Zero marks a failed transfer, an unusable URL or a local id whose file is gone. A
  // real status is passed through. Ids starting with "local-" are not looked up at the service,
  // hence no requests for them.
  const std::vector<Case> cases = {
      {"backslash id", "a\\b", {}, R"({"code":"downloadFailed","httpStatus":null,"message":null})", 0, 0},
      {"dot dot", "..", {}, R"({"code":"downloadFailed","httpStatus":null,"message":null})", 0, 0},
      {"missing local id", "local-4f1c2a9e-2b7d-4c1e-9a8b-0f3e5d6c7b8a", {},
       R"({"code":"downloadFailed","httpStatus":0,"message":null})", 0, 0},
      {"issue 404", "doc-1", [](FakeService& s) { s.enqueue("POST", "/chat/files/{id}/download-url", Reply::text(404, "x")); },
       R"({"code":"downloadFailed","httpStatus":404,"message":null})", 1, 0},
      {"issue 503 three times", "doc-1", [](FakeService& s) {
         // Three replies match the three attempts the client makes on a 503. With fewer, a later
         // attempt would reach the normal answer and succeed.
         for (int i = 0; i < 3; ++i) s.enqueue("POST", "/chat/files/{id}/download-url", Reply::text(503, "x"));
       }, R"({"code":"downloadFailed","httpStatus":503,"message":null})", 3, 0},
      {"undecodable issue", "doc-1", [](FakeService& s) {
         // The status is 200 but fields are missing, so this fails in decoding and isn't tried
         // again.
         s.enqueue("POST", "/chat/files/{id}/download-url", Reply::json(200, {{"url", "https://x.example/o"}}));
       }, R"({"code":"downloadFailed","httpStatus":null,"message":"decode: missing field `mime_type`"})", 1, 0},
      {"presigned 403", "doc-1", [](FakeService& s) { s.enqueue("GET", "/objects/{id}", Reply::text(403, "denied")); },
       R"({"code":"downloadFailed","httpStatus":403,"message":null})", 1, 1},
      {"presigned connection reset", "doc-1", [](FakeService& s) {
         // More resets than one attempt needs, so that repeated tries by the transport fail as
         // well.
         for (int i = 0; i < 6; ++i) s.enqueue("GET", "/objects/{id}", Reply::reset());
       }, R"({"code":"downloadFailed","httpStatus":0,"message":null})", 1, k_any},
      {"presigned cut off", "doc-1", [](FakeService& s) {
         Reply cut = Reply::text(200, "partial body");
         // The connection closes after the headers, so the announced body never arrives. Unlike
         // the 503 above, this is fetched once and not repeated.
         cut.close_after_headers = true;
         s.enqueue("GET", "/objects/{id}", cut);
       }, R"({"code":"downloadFailed","httpStatus":0,"message":null})", 1, 1},
      {"presigned file URL", "doc-1", [](FakeService& s) {
         // A URL that doesn't lead to a web server must fail like a broken transfer and not return
         // the contents of a local file.
         s.enqueue("POST", "/chat/files/{id}/download-url",
                   Reply::json(200, {{"url", "file:///etc/passwd"}, {"mime_type", "text/plain"}, {"size_bytes", 1}}));
       }, R"({"code":"downloadFailed","httpStatus":0,"message":null})", 1, 0},
  };
  // The object exists throughout, so the doc-1 cases fail because of their scripted replies and
  // not because the id is unknown.
  put("doc-1", "content");
  auto c = client();
  for (const auto& item : cases) {
    // The request counts below are per case, so the log is emptied first. Stored objects survive
    // this, as the last resolve of the test shows.
    svc.clear();
    if (item.script) item.script(svc);
    auto resolved = backend::resolve_attachment(*c, item.id);
    ASSERT_FALSE(resolved) << item.name;
    EXPECT_EQ(json_text(resolved.error()), item.error) << item.name;
    EXPECT_EQ(svc.requests("POST", "/chat/files/" + item.id + "/download-url").size(), item.issues) << item.name;
    if (item.fetches != k_any) {
      EXPECT_EQ(svc.requests("GET", "/objects/" + item.id).size(), item.fetches) << item.name;
    }
    // A file left here by one case would let the next one resolve from the folder and hide its
    // failure.
    EXPECT_FALSE(std::filesystem::exists(folder() / "doc-1")) << item.name;
  }
  // The same id resolves once the service answers again.
  svc.clear();
  ASSERT_TRUE(backend::resolve_attachment(*c, "doc-1"));
}

TEST_F(DownloadTest, NotSignedInOrNotConfigured) {
  put("doc-2", "content");
  // A single blank counts as no address. An empty string wouldn't do, as client() replaces it with
  // the fake service's URL.
  auto unconfigured = client(" ");
  auto resolved = backend::resolve_attachment(*unconfigured, "doc-2");
  ASSERT_FALSE(resolved);
  EXPECT_EQ(json_text(resolved.error()), R"({"code":"downloadFailed","httpStatus":null,"message":"backend not configured"})");
  ASSERT_TRUE(store->remove("access_token"));
  // Signed out is reported with its own code, unlike the missing configuration above, which is a
  // downloadFailed with a message. Both are found before any request is sent.
  resolved = backend::resolve_attachment(*client(), "doc-2");
  ASSERT_FALSE(resolved);
  EXPECT_EQ(json_text(resolved.error()), R"({"code":"notSignedIn","httpStatus":null,"message":null})");
  EXPECT_EQ(svc.request_count(), 0u);
}

TEST_F(DownloadTest, AnOversizedObjectIsRefusedWithoutBeingKept) {
  // One byte over the limit. A download has no code of its own for this: it reports downloadFailed
  // with status 0, the same as a broken transfer.
  put("huge", std::string(backend::k_attachment_max_bytes + 1, 'z'), "application/zip", std::nullopt);
  auto resolved = backend::resolve_attachment(*client(), "huge");
  ASSERT_FALSE(resolved);
  EXPECT_EQ(json_text(resolved.error()), R"({"code":"downloadFailed","httpStatus":0,"message":null})");
  EXPECT_FALSE(std::filesystem::exists(folder() / "huge"));
}

// Everything in the attachments folder, by name.
std::vector<std::string> folder_names(const std::filesystem::path& dir) {
  std::vector<std::string> out;
  for (const auto& entry : std::filesystem::directory_iterator(dir)) out.push_back(entry.path().filename().string());
  // Directory iteration has no defined order, so the names are sorted to make comparisons stable.
  std::sort(out.begin(), out.end());
  return out;
}

TEST_F(DownloadTest, ADownloadCutShortByAFullDiskIsNeverServedLater) {
  // 512 KiB against room for 64 KiB, so writing fails part of the way through and not at the
  // start.
  const std::string bytes(512 * 1024, 'd');
  put("doc-9", bytes, "application/pdf", "report.pdf");
  auto c = client();
  {
    // The limit lasts until the end of this block, which is why the second download below has
    // room.
    ScopedFullDisk full(64 * 1024);
    auto failed = backend::resolve_attachment(*c, "doc-9");
    ASSERT_FALSE(failed);
    EXPECT_EQ(json_text(failed.error()), R"({"code":"downloadFailed","httpStatus":0,"message":null})");
  }
  // Nothing half-written stays behind, under the id or a temporary name.
  EXPECT_EQ(folder_names(folder()), std::vector<std::string>{});

  // With room again the next resolution downloads the whole file.
  svc.clear();
  auto resolved = backend::resolve_attachment(*c, "doc-9");
  ASSERT_TRUE(resolved) << json_text(resolved.error());
  EXPECT_EQ(svc.requests("GET", "/objects/doc-9").size(), 1u);
  EXPECT_EQ(fs::read_file(folder() / "doc-9").value(), bytes);
  EXPECT_EQ(resolved->size_bytes, bytes.size());
}

// The same rule for bytes that come from the caller instead of a download: 256 KiB with room for
// 16 KiB fails, leaves no file, and the same call works once the limit is lifted. The code is
// uploadFailed here, not downloadFailed.
TEST_F(DownloadTest, AnAssistantFileThatCannotBeWrittenLeavesNothing) {
  const std::string bytes(256 * 1024, 'a');
  {
    ScopedFullDisk full(16 * 1024);
    auto id = backend::persist_assistant_attachment(base64_encode(std::string_view(bytes)), "text/plain", "a.txt");
    ASSERT_FALSE(id);
    EXPECT_EQ(id.error().code, backend::AttachmentError::k_upload_failed);
  }
  EXPECT_EQ(folder_names(folder()), std::vector<std::string>{});
  auto id = backend::persist_assistant_attachment(base64_encode(std::string_view(bytes)), "text/plain", "a.txt");
  ASSERT_TRUE(id);
  EXPECT_EQ(fs::read_file(folder() / *id).value(), bytes);
}

}  // namespace
}  // namespace tallowmere::test
