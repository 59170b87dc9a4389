// Staging and upload against the fake file store: the three requests in
// their order, the PUT's headers, the finalize digest, the local copy, and
// every failure as the command's error.
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <fstream>

#include "attachments_fixture.h"
#include "util/crypto.h"

namespace tallowmere::test {
namespace {

using namespace std::chrono_literals;

// Puts code, status and message into one line, so a single comparison covers all three and a
// failed ASSERT can print the whole error.
std::string json_text(const backend::AttachmentError& error) { return backend::attachment_error_json(error).dump(); }

class UploadTest : public AttachmentsFixture {};

TEST_F(UploadTest, RoundTripWithHeadersDigestAndLocalCopy) {
  auto c = client();
  const std::string bytes = "%PDF-1.7 \x00\xff binary body";
  auto staged = backend::upload_attachment(*c, bytes, "Application/PDF", "assistant", "Report.pdf");
  ASSERT_TRUE(staged) << json_text(staged.error());

  auto requests = svc.requests();
  // Issue, PUT and finalize, nothing else. The lines below index into this list and so depend on
  // the count.
  ASSERT_EQ(requests.size(), 3u);
  EXPECT_EQ(requests[0].method + " " + requests[0].path, "POST /chat/files/upload-url");
  EXPECT_EQ(requests[0].bearer(), "acc-1");
  EXPECT_EQ(requests[0].header("content-type"), "application/json");
  // The JSON text is compared as a whole, keys in alphabetical order. The "assistant" argument
  // travels as session_id.
  EXPECT_EQ(requests[0].body,
            R"({"filename":"Report.pdf","mime_type":"Application/PDF","session_id":"assistant","size_bytes":)" +
                std::to_string(bytes.size()) + "}");

  EXPECT_EQ(requests[1].method + " " + requests[1].path, "PUT /objects/file-1");
  // The type is sent as the caller wrote it. The check against refused types ignores case, but the
  // original spelling reaches the service, the store and the sidecar.
  EXPECT_EQ(requests[1].header("content-type"), "Application/PDF");
  EXPECT_EQ(requests[1].header("content-length"), std::to_string(bytes.size()));
  EXPECT_EQ(requests[1].header("x-amz-server-side-encryption"), "aws:kms");
  // Comes from the headers named in the issue reply; the next test covers which of them are taken
  // over.
  EXPECT_EQ(requests[1].header("x-amz-server-side-encryption-context"), "ctx-1");
  // The upload URL was issued for this one object, so the store needs no token, and the session's
  // token must not be sent there.
  EXPECT_EQ(requests[1].header("authorization"), std::nullopt);
  EXPECT_EQ(requests[1].body, bytes);

  EXPECT_EQ(requests[2].method + " " + requests[2].path, "POST /chat/files/file-1/finalize");
  EXPECT_EQ(requests[2].bearer(), "acc-1");
  // The digest is computed over the same bytes the PUT sent, so the service can tell whether the
  // object arrived whole.
  EXPECT_EQ(requests[2].body, R"({"sha256":")" + to_hex(sha256(std::string_view(bytes))) + R"("})");
  EXPECT_TRUE(files.object("file-1")->finalized);

  const auto path = folder() / "file-1";
  EXPECT_EQ(backend::staged_attachment_json(*staged).dump(),
            R"({"id":"file-1","mimeType":"Application/PDF","sizeBytes":)" + std::to_string(bytes.size()) +
                R"(,"filename":"Report.pdf","localPath":")" + path.string() + R"("})");
  EXPECT_EQ(fs::read_file(path).value(), bytes);
  // Reads the sidecar back through the production reader, so writing and reading are checked
  // against each other.
  EXPECT_EQ(backend::read_attachment_meta("file-1"),
            (backend::ChatAttachmentMeta{"Application/PDF", bytes.size(), "Report.pdf"}));
  struct stat info {};
  ASSERT_EQ(::stat(path.c_str(), &info), 0);
  EXPECT_EQ(info.st_mode & 0777, 0600u);

  // Resolving the staged id reads the local copy: no request.
  svc.clear();
  auto resolved = backend::resolve_attachment(*c, "file-1");
  ASSERT_TRUE(resolved);
  EXPECT_EQ(resolved->mime_type, "Application/PDF");
  // Staging left both the file and its sidecar, which is all that resolving the id needs. Without
  // the local copy this would have to ask the service.
  EXPECT_EQ(svc.request_count(), 0u);
}

TEST_F(UploadTest, EncryptionContextOnlyFromItsOwnKey) {
  struct Case {
    nlohmann::json required_headers;
    std::optional<std::string> context;
  };
  // Only the exact lower-case key is looked up. The same name in capitals gives no context header,
  // and neither does a null or an empty object. Other headers the service asks for are not passed
  // on.
  const std::vector<Case> cases = {
      {{{"x-amz-server-side-encryption-context", "abc"}, {"x-other", "no"}}, "abc"},
      {nullptr, std::nullopt},
      {nlohmann::json::object(), std::nullopt},
      {{{"X-Amz-Server-Side-Encryption-Context", "case"}}, std::nullopt},
  };
  auto c = client();
  for (const auto& item : cases) {
    svc.clear();
    files.set_required_headers(item.required_headers);
    ASSERT_TRUE(backend::upload_attachment(*c, "x", "text/plain", "assistant", std::nullopt));
    // The fake store numbers its uploads from file-1, so the row's position gives the object's
    // name: the third row uploads file-3. This needs item to be a reference into cases, and each
    // earlier row to have uploaded exactly once.
    auto put = svc.requests("PUT", "/objects/" + std::string("file-") + std::to_string(&item - cases.data() + 1));
    ASSERT_EQ(put.size(), 1u);
    EXPECT_EQ(put[0].header("x-amz-server-side-encryption-context"), item.context) << item.required_headers.dump();
    EXPECT_EQ(put[0].header("x-other"), std::nullopt);
    // The encryption header itself does not depend on the issue reply and is expected in each row,
    // with or without a context.
    EXPECT_EQ(put[0].header("x-amz-server-side-encryption"), "aws:kms");
  }
}

TEST_F(UploadTest, FailuresOfEachStep) {
  struct Case {
    std::string name;
    // Prepares the fake service just before the upload; steps it does not script get the store's
    // usual reply.
    std::function<void(FakeService&)> script;
    std::string error;
    // Expected requests per step. They show where the upload stopped and whether the failing step
    // was tried again.
    std::size_t issues, puts, finalizes;
  };
  // Issue and finalize are tried up to three times on a 5xx, while a 400 ends the issue at once
  // and a refused PUT is not repeated. A file URL from the service is refused before any PUT and
  // reported with status 0, as is a dropped connection. A finalize failure loses its status, and a
  // 204 counts as one.
  const std::vector<Case> cases = {
      {"issue 503 three times", [](FakeService& s) {
         for (int i = 0; i < 3; ++i) s.enqueue("POST", "/chat/files/upload-url", Reply::json(503, {{"e", "busy"}}));
       }, R"({"code":"uploadFailed","httpStatus":503,"message":null})", 3, 0, 0},
      {"issue 400 once", [](FakeService& s) { s.enqueue("POST", "/chat/files/upload-url", Reply::text(400, "no")); },
       R"({"code":"uploadFailed","httpStatus":400,"message":null})", 1, 0, 0},
      {"issue without file_id", [](FakeService& s) {
         s.enqueue("POST", "/chat/files/upload-url", Reply::json(200, {{"upload_url", s.base_url() + "/objects/x"}}));
       }, R"({"code":"decode","httpStatus":null,"message":"missing field `file_id`"})", 1, 0, 0},
      {"presigned file URL", [](FakeService& s) {
         s.enqueue("POST", "/chat/files/upload-url",
                   Reply::json(200, {{"upload_url", "file:///tmp/stolen"}, {"file_id", "f"}}));
       }, R"({"code":"uploadFailed","httpStatus":0,"message":null})", 1, 0, 0},
      {"PUT 403", [](FakeService& s) { s.enqueue("PUT", "/objects/{id}", Reply::text(403, "denied")); },
       R"({"code":"uploadFailed","httpStatus":403,"message":null})", 1, 1, 0},
      // libcurl sends once more on a fresh connection when one is dropped
      // before any reply byte, so the drop is scripted twice.
      {"PUT dropped", [](FakeService& s) {
         for (int i = 0; i < 2; ++i) s.enqueue("PUT", "/objects/{id}", Reply::dropped());
       },
       R"({"code":"uploadFailed","httpStatus":0,"message":null})", 1, 1, 0},
      {"finalize 204", [](FakeService& s) { s.enqueue("POST", "/chat/files/{id}/finalize", Reply::empty(204)); },
       R"({"code":"finalizeFailed","httpStatus":null,"message":null})", 1, 1, 1},
      {"finalize 500 three times", [](FakeService& s) {
         for (int i = 0; i < 3; ++i) s.enqueue("POST", "/chat/files/{id}/finalize", Reply::text(500, "x"));
       }, R"({"code":"finalizeFailed","httpStatus":null,"message":null})", 1, 1, 3},
  };
  auto c = client();
  for (const auto& item : cases) {
    // Drops the requests recorded for the previous row, so the counts below belong to this row
    // alone.
    svc.clear();
    item.script(svc);
    auto staged = backend::upload_attachment(*c, "bytes", "text/plain", "assistant", std::nullopt);
    ASSERT_FALSE(staged) << item.name;
    EXPECT_EQ(json_text(staged.error()), item.error) << item.name;
    EXPECT_EQ(svc.requests("POST", "/chat/files/upload-url").size(), item.issues) << item.name;
    std::size_t puts = 0, finalizes = 0;
    // Counted over all requests by method and path ending, because the object's id is part of both
    // paths and differs from row to row.
    for (const auto& r : svc.requests()) {
      puts += r.method == "PUT";
      finalizes += r.path.ends_with("/finalize");
    }
    // The row's own figure counts PUTs as the upload code makes them, which is one. The service
    // sees two, because libcurl repeats the dropped one by itself.
    EXPECT_EQ(puts, item.name == "PUT dropped" ? 2u : item.puts) << item.name;
    EXPECT_EQ(finalizes, item.finalizes) << item.name;
  }
  // Nothing was kept locally for any of them.
  EXPECT_TRUE(!std::filesystem::exists(folder()) || std::filesystem::is_empty(folder()));
}

TEST_F(UploadTest, RetriesWaitOnTheClock) {
  // Two failures, after which the third try gets the store's usual reply, so there are two waits.
  for (int i = 0; i < 2; ++i) svc.enqueue("POST", "/chat/files/upload-url", Reply::text(502, "x"));
  auto c = client();
  ASSERT_TRUE(backend::upload_attachment(*c, "bytes", "text/plain", "assistant", std::nullopt));
  auto sleeps = clock->sleeps();
  ASSERT_EQ(sleeps.size(), 2u);
  // The first wait lies between 150 and 300 ms and the second between 300 and 600 ms. The range
  // doubles with each try, and the bounds leave room for a wait that varies within it.
  EXPECT_GE(sleeps[0], 150ms);
  EXPECT_LE(sleeps[0], 300ms);
  EXPECT_GE(sleeps[1], 300ms);
  EXPECT_LE(sleeps[1], 600ms);
}

TEST_F(UploadTest, ChecksBeforeAnyRequest) {
  auto c = client();
  // Signed out for all rows, yet the first two report the type and the size. Those checks
  // therefore come before the one for a session, and only the last row gets as far as notSignedIn.
  ASSERT_TRUE(store->remove("access_token"));
  struct Case {
    std::string bytes;
    std::string mime;
    std::string error;
  };
  const std::vector<Case> cases = {
      {"x", "application/x-dosexec", R"({"code":"unsupportedType","httpStatus":null,"message":null})"},
      {std::string(backend::k_attachment_max_bytes + 1, 'x'), "text/plain",
       R"({"code":"tooLarge","httpStatus":null,"message":null})"},
      {"x", "text/plain", R"({"code":"notSignedIn","httpStatus":null,"message":null})"},
  };
  for (const auto& item : cases) {
    auto staged = backend::upload_attachment(*c, item.bytes, item.mime, "assistant", std::nullopt);
    ASSERT_FALSE(staged);
    EXPECT_EQ(json_text(staged.error()), item.error);
  }
  EXPECT_EQ(svc.request_count(), 0u);
  auto unconfigured = client("https://REPLACE_ME.example");
  // Puts the token back, so that the missing configuration is the only reason left for the
  // refusal.
  ASSERT_TRUE(store->set("access_token", "acc-1"));
  auto staged = backend::upload_attachment(*unconfigured, "x", "text/plain", "assistant", std::nullopt);
  ASSERT_FALSE(staged);
  EXPECT_EQ(json_text(staged.error()), R"({"code":"uploadFailed","httpStatus":null,"message":"backend not configured"})");
  EXPECT_EQ(svc.request_count(), 0u);
}

TEST_F(UploadTest, AServiceFileIdThatWouldLeaveTheFolderGetsNoLocalCopy) {
  auto c = client();
  // ("/" cannot be routed by the fake service; the file id rule's own test covers it.)
  for (std::string id : {"..", "a\\b", "c:d"}) {
    files.next_file_id(id);
    auto staged = backend::upload_attachment(*c, "payload", "text/plain", "assistant", std::nullopt);
    ASSERT_TRUE(staged) << id << " " << json_text(staged.error());
    // The upload itself succeeds and the id is returned unchanged, since the service knows the
    // object by it. Only the local path is missing.
    EXPECT_EQ(staged->id, id);
    EXPECT_EQ(staged->local_path, std::nullopt);
    ASSERT_TRUE(files.object(id)) << id;
    EXPECT_TRUE(files.object(id)->finalized) << id;
  }
  // Looks beside the attachments folder as well, because ".." leads there and a sidecar could land
  // under either name even if the folder itself stayed empty.
  EXPECT_FALSE(std::filesystem::exists(fs::data_dir() / ".meta.json"));
  EXPECT_FALSE(std::filesystem::exists(fs::data_dir() / "attachments.meta.json"));
  EXPECT_TRUE(!std::filesystem::exists(folder()) || std::filesystem::is_empty(folder()));
}

TEST_F(UploadTest, StagingALocalFile) {
  auto c = client();
  const auto dir = data.path() / "files";
  std::filesystem::create_directories(dir);
  // Each stream is a temporary that closes at the end of its statement, so the contents are on
  // disk before staging reads them.
  std::ofstream(dir / "notes") << "plain";
  std::ofstream(dir / "Photo.JPG") << "jpeg";
  // Stands ready for the row with a NUL in its path, which would lead to this file if the path
  // were cut at the NUL.
  std::ofstream(dir / "tool.exe") << "MZ";

  auto staged = backend::stage_local_file(*c, dir / "notes", "assistant");
  ASSERT_TRUE(staged) << json_text(staged.error());
  // A name without an extension falls back to the general binary type; the contents are not
  // examined.
  EXPECT_EQ(staged->mime_type, "application/octet-stream");
  EXPECT_EQ(staged->filename, "notes");
  staged = backend::stage_local_file(*c, dir / "Photo.JPG", "assistant");
  ASSERT_TRUE(staged);
  EXPECT_EQ(staged->mime_type, "image/jpeg");
  EXPECT_EQ(svc.requests("POST", "/chat/files/upload-url").back().json()["session_id"], "assistant");

  svc.clear();
  struct Case {
    std::filesystem::path path;
    std::string error;
  };
  // A sparse file past the limit is refused by its size, without reading.
  const auto big = dir / "big.bin";
  { std::ofstream(big) << ""; }
  // Sets the length without writing data, so the test needs no 100 MiB of contents to present a
  // file one byte too long.
  std::filesystem::resize_file(big, backend::k_attachment_max_bytes + 1);
  // The type is judged from the extension before the file is opened: missing.exe reports the type,
  // missing.txt the failed read. The length 13 is 8 for "tool.exe", 1 for the NUL and 4 for
  // ".txt"; without it the literal would end at the NUL and the row would test a plain executable.
  const std::vector<Case> cases = {
      {dir / "missing.exe", R"({"code":"unsupportedType","httpStatus":null,"message":null})"},
      {dir / "missing.txt",
       R"({"code":"uploadFailed","httpStatus":null,"message":"read failed: No such file or directory"})"},
      {dir, R"({"code":"uploadFailed","httpStatus":null,"message":"read failed: Is a directory"})"},
      // The system would read only up to the NUL: the executable beside it.
      {dir / std::string("tool.exe\0.txt", 13),
       R"({"code":"uploadFailed","httpStatus":null,"message":"read failed: Invalid argument"})"},
      {big, R"({"code":"tooLarge","httpStatus":null,"message":null})"},
  };
  for (const auto& item : cases) {
    auto failed = backend::stage_local_file(*c, item.path, "assistant");
    ASSERT_FALSE(failed) << item.path;
    EXPECT_EQ(json_text(failed.error()), item.error) << item.path;
  }
  // Each row fails on this machine, before an upload URL is requested.
  EXPECT_EQ(svc.request_count(), 0u);

  // Exactly at the limit passes.
  std::filesystem::resize_file(big, backend::k_attachment_max_bytes);
  // The same file, now one byte shorter, is read and uploaded, so the limit is inclusive here as
  // it is for decoded payloads.
  auto at_limit = backend::stage_local_file(*c, big, "assistant");
  ASSERT_TRUE(at_limit) << json_text(at_limit.error());
  EXPECT_EQ(at_limit->size_bytes, backend::k_attachment_max_bytes);
}

}  // namespace
}  // namespace tallowmere::test
