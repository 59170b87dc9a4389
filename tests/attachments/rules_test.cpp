// The rules every attachment command shares: MIME refusal, payload decoding
// in its order, the extension table, the URL join, the error conversion and
// the sidecars.
#include <gtest/gtest.h>

#include <sys/stat.h>

#include "backend/attachments.h"
#include "support/temp_dir.h"
#include "util/crypto.h"
#include "util/fs.h"

namespace tallowmere::test {
namespace {

using backend::AttachmentError;

TEST(AttachmentRules, MimeRefusal) {
  struct Case {
    std::string mime;
    bool allowed;
  };
  // The type is matched whole and without regard to case. Length counts too: 200 characters pass,
  // 201 do not, and an empty type is refused.
  const std::vector<Case> cases = {
      {"application/x-msdownload", false},
      {"APPLICATION/X-MSDOWNLOAD", false},
      {"Application/X-Apple-DiskImage", false},
      {"application/x-elf", false},
      {"application/x-msdownload; charset=binary", true},  // parameters are not removed
      {" application/x-msdownload", true},                 // nor is anything trimmed
      {"", false},
      {std::string(201, 'a'), false},
      {std::string(200, 'a'), true},
      {"text/plain", true},
      {"Image/PNG", true},
  };
  for (const auto& c : cases) EXPECT_EQ(backend::is_allowed_mime(c.mime), c.allowed) << c.mime;
}

TEST(AttachmentRules, ExtensionTable) {
  // Extensions are matched in any case, and one that is not in the table, including the empty one,
  // becomes application/octet-stream.
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"PNG", "image/png"},      {"gz", "application/gzip"},        {"jpe", "application/octet-stream"},
      {"h", "application/octet-stream"}, {"css", "application/octet-stream"}, {"", "application/octet-stream"},
      {"exe", "application/x-msdownload"}, {"Msi", "application/x-msi"},   {"cxx", "text/x-c++"},
      {"docx", "application/vnd.openxmlformats-officedocument.wordprocessingml.document"},
      {"webm", "video/webm"},    {"svg", "image/svg+xml"},
  };
  for (const auto& [extension, mime] : cases) EXPECT_EQ(backend::mime_for_extension(extension), mime) << extension;
  // Every executable extension maps to a refused type.
  for (std::string_view extension : {"exe", "com", "scr", "dll", "sys", "cpl", "msi", "msp", "jar", "dmg"}) {
    // Guards the link between the two rules. An extension that dropped out of the table would
    // become application/octet-stream, which is accepted, and the executable would pass without
    // any error.
    EXPECT_FALSE(backend::is_allowed_mime(backend::mime_for_extension(extension))) << extension;
  }
}

TEST(AttachmentRules, PayloadChecksInOrder) {
  struct Case {
    std::string payload;
    std::string mime;
    std::optional<AttachmentError> error;
    // Has a default so that the rows expecting an error can leave it out.
    std::string bytes = {};
  };
  // The order is blanks removed, emptiness, base64, then type: the blank and the unpadded payload
  // carry a refused type and still report a decode error. Lengths and offsets count after the
  // blanks are gone, so "aGV sb" has length 5. In "aGVsbG9=" the 9 stands for 61, binary 111101;
  // with one padding sign the last two bits must be zero, as they are in 8, which is 60.
  const std::vector<Case> cases = {
      {" aGVs\nbG8= ", "text/plain", std::nullopt, "hello"},
      {"aGVs\u2003bG8=\u3000", "text/plain", std::nullopt, "hello"},
      {" \n\t\r ", "application/x-msdownload", AttachmentError::of("decode", std::nullopt, "empty attachment payload")},
      {"aGVsbG8", "application/x-msdownload", AttachmentError::of("decode", std::nullopt, "bad base64: Invalid padding")},
      {"aGV sb", "text/plain", AttachmentError::of("decode", std::nullopt, "bad base64: Invalid input length: 5")},
      {"aGVsbG*=", "text/plain", AttachmentError::of("decode", std::nullopt, "bad base64: Invalid symbol 42, offset 6.")},
      {"aGVsbG9=", "text/plain",
       AttachmentError::of("decode", std::nullopt, "bad base64: Invalid last symbol 57, offset 6.")},
      {"aGVsbG8=", "application/X-MSDOWNLOAD", AttachmentError::of("unsupportedType")},
      {"aGVsbG8=", "", AttachmentError::of("unsupportedType")},
  };
  for (const auto& c : cases) {
    auto decoded = backend::decode_attachment_payload(c.payload, c.mime);
    // A row with an error expects refusal with exactly that error; a row without one expects the
    // decoded bytes.
    if (c.error) {
      ASSERT_FALSE(decoded) << c.payload;
      EXPECT_EQ(decoded.error(), *c.error) << c.payload;
    } else {
      ASSERT_TRUE(decoded) << c.payload;
      EXPECT_EQ(*decoded, c.bytes);
    }
  }
}

TEST(AttachmentRules, PayloadSizeLimitIsInclusive) {
  // 104857600 = 3 × 34952533 + 1: the encoding ends in "AA==" at the limit
  // and in "AAA=" one byte past it.
  std::string at_limit(34952533u * 4, 'A');
  // The run of A gives 3 × 34952533 = 104857599 zero bytes, and this group adds one more, which is
  // exactly the limit.
  at_limit += "AA==";
  auto accepted = backend::decode_attachment_payload(at_limit, "application/pdf");
  ASSERT_TRUE(accepted);
  EXPECT_EQ(accepted->size(), backend::k_attachment_max_bytes);
  accepted = {};
  // Swaps the last group for one that holds two bytes, giving 104857601. The text keeps its
  // length, so a limit judged by the length of the base64 text could not tell the two payloads
  // apart.
  at_limit.resize(at_limit.size() - 4);
  at_limit += "AAA=";
  auto refused = backend::decode_attachment_payload(at_limit, "application/pdf");
  ASSERT_FALSE(refused);
  EXPECT_EQ(backend::attachment_error_json(refused.error()).dump(),
            R"({"code":"tooLarge","httpStatus":null,"message":null})");
}

TEST(AttachmentRules, LongPayloadsDecodeWholeAndReportFaultsOfTheWholeText) {
  // Long payloads are decoded in slices; bytes and fault offsets must not
  // depend on where a slice ends.
  std::string bytes;
  // The bytes vary along the text, so a slice that is lost, repeated or out of place shows up in
  // the comparison. 300001 is 3 × 100000 + 1, so the encoding has 4 × 100001 = 400004 characters
  // and ends in two padding signs.
  for (std::size_t i = 0; i < 300'001; ++i) bytes.push_back(static_cast<char>((i * 7919) >> 3));
  std::string text = base64_encode(std::string_view(bytes));
  auto decoded = backend::decode_attachment_payload(text, "application/octet-stream");
  ASSERT_TRUE(decoded);
  EXPECT_EQ(*decoded, bytes);

  struct Case {
    std::size_t offset;
    char symbol;
    std::string message;
  };
  // The first fault lies three symbols past 65536, the second far into the text. Both offsets must
  // count from the start of the whole payload. A padding sign before the end is reported like any
  // other wrong symbol, here as 61.
  const std::vector<Case> cases = {
      {65'536 + 3, '*', "bad base64: Invalid symbol 42, offset 65539."},
      {200'000, '=', "bad base64: Invalid symbol 61, offset 200000."},
  };
  for (const auto& c : cases) {
    // Starts from the valid text each time, so that a row holds a single fault.
    std::string broken = text;
    broken[c.offset] = c.symbol;
    auto failed = backend::decode_attachment_payload(broken, "text/plain");
    ASSERT_FALSE(failed) << c.offset;
    EXPECT_EQ(failed.error().message, c.message) << c.offset;
  }
  // Leaves 400004 - 3 = 400001 characters. That is one more than a multiple of four, a length no
  // base64 text can have, and the message gives the length of the whole text.
  auto cut = backend::decode_attachment_payload(std::string_view(text).substr(0, text.size() - 3), "text/plain");
  ASSERT_FALSE(cut);
  EXPECT_EQ(cut.error().message, "bad base64: Invalid input length: 400001");
}

TEST(AttachmentRules, JoinKeepsOneSlash) {
  // The blanks around the base are removed first, then both trailing slashes, and then a single
  // slash is put in.
  EXPECT_EQ(backend::join_attachment_url(" https://chat.example/api// \n", "chat/files/upload-url").value(),
            "https://chat.example/api/chat/files/upload-url");
  // An empty base, a blank one and one that still holds REPLACE_ME all count as not configured, so
  // the caller gets an error and not a URL without a host.
  for (std::string_view base : {"", "  \t", "https://REPLACE_ME.example"}) {
    auto joined = backend::join_attachment_url(base, "x");
    ASSERT_FALSE(joined) << base;
    EXPECT_EQ(joined.error().kind, backend::BackendError::Kind::NotConfigured);
  }
}

TEST(AttachmentRules, ServiceErrorConversion) {
  using backend::BackendError;
  backend::TransportError transport{backend::TransportError::Kind::Connect, "https://x.example/a", {"refused"}, 7};
  struct Case {
    BackendError error;
    std::string json;
  };
  // An HTTP failure keeps its status but drops the service's body, while a decode failure keeps
  // its message. Failures without a code of their own become uploadFailed with their text and no
  // status. The transport text leaves out the inner cause, "refused". Its expected JSON contains a
  // closing bracket followed by a quote, which would end a plain raw string, hence the x
  // delimiter.
  const std::vector<Case> cases = {
      {BackendError::not_signed_in(), R"({"code":"notSignedIn","httpStatus":null,"message":null})"},
      {BackendError::http(502, "bad gateway"), R"({"code":"uploadFailed","httpStatus":502,"message":null})"},
      {BackendError::decode("missing field `file_id`"),
       R"({"code":"decode","httpStatus":null,"message":"missing field `file_id`"})"},
      {BackendError::not_configured(),
       R"({"code":"uploadFailed","httpStatus":null,"message":"backend not configured"})"},
      {BackendError::from_transport(transport),
       R"x({"code":"uploadFailed","httpStatus":null,"message":"error trying to connect for url (https://x.example/a)"})x"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(backend::attachment_error_json(backend::attachment_error_from_backend(c.error)).dump(), c.json);
  }
}

TEST(AttachmentRules, FileIdsThatNameNoStoredFile) {
  // An id becomes a file name in the attachments folder, so separators, a colon and the two dot
  // names are refused.
  for (std::string_view id : {"", ".", "..", "a/b", "a\\b", "c:x", "../etc"}) {
    EXPECT_FALSE(backend::is_storable_file_id(id)) << id;
  }
  // The length is given because a view built from the bare literal would end at the NUL and hold
  // only "a", an id that is fine.
  EXPECT_FALSE(backend::is_storable_file_id(std::string_view("a\0b", 3)));
  // Three dots are an ordinary file name; only "." and ".." have a meaning of their own.
  for (std::string_view id : {"file-1", "...", "report.pdf", "local-0d4c"}) EXPECT_TRUE(backend::is_storable_file_id(id));
}

TEST(AttachmentRules, SidecarReading) {
  using backend::ChatAttachmentMeta;
  struct Case {
    std::string text;
    std::optional<ChatAttachmentMeta> meta;
  };
  // Key order, unknown keys and blanks around the object don't matter, and a filename that is null
  // reads the same as one left out. A missing or negative size, a repeated key, text after the
  // object or a root that is no object makes the whole sidecar unreadable; no partly filled result
  // is returned.
  const std::vector<Case> cases = {
      {R"({"mime_type":"image/png","size_bytes":3,"filename":"a.png"})", ChatAttachmentMeta{"image/png", 3, "a.png"}},
      {R"( {"filename":null,"extra":[1],"size_bytes":3,"mime_type":"Image/PNG"} )",
       ChatAttachmentMeta{"Image/PNG", 3, std::nullopt}},
      {R"({"mime_type":"text/plain","size_bytes":0})", ChatAttachmentMeta{"text/plain", 0, std::nullopt}},
      {R"({"mime_type":"text/plain"})", std::nullopt},
      {R"({"mime_type":"text/plain","size_bytes":-1})", std::nullopt},
      {R"({"mime_type":"a","mime_type":"b","size_bytes":1})", std::nullopt},
      {R"({"mime_type":"a","size_bytes":1} x)", std::nullopt},
      {R"(["mime_type"])", std::nullopt},
      {"", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(backend::parse_attachment_meta(c.text), c.meta) << c.text;
  // When written, a missing filename appears as null, and the type keeps the case it was given in.
  EXPECT_EQ(backend::attachment_meta_text({"Text/Plain", 5, std::nullopt}),
            R"({"mime_type":"Text/Plain","size_bytes":5,"filename":null})");
}

TEST(AttachmentRules, TransferUrlsAreHttpsOrLoopback) {
  // Plain http is accepted only for this machine, by address, by name or as bracketed IPv6; a port
  // makes no difference.
  for (std::string_view url : {"https://bucket.example/o/1?sig=x", "http://127.0.0.1:8080/o", "http://localhost/o",
                               "http://[::1]:9/o"}) {
    EXPECT_TRUE(backend::is_allowed_transfer_url(url)) << url;
  }
  // Scheme and host are both checked: http to another host fails, and so does ftp to the loopback
  // address.
  for (std::string_view url : {"file:///etc/passwd", "http://bucket.example/o", "ftp://127.0.0.1/o", "gopher://x/",
                               "not a url", ""}) {
    EXPECT_FALSE(backend::is_allowed_transfer_url(url)) << url;
  }
}

class PersistTest : public ::testing::Test {
 protected:
  // Points the data folder at this test's own directory. GoogleTest builds a new fixture for each
  // test, so no test sees files another one kept.
  void SetUp() override { ::setenv("XDG_DATA_HOME", data.path().c_str(), 1); }
  TempDir data;
};

TEST_F(PersistTest, KeepsTheBytesUnderALocalIdWithASidecar) {
  auto id = backend::persist_assistant_attachment("aGVsbG8=", "TEXT/Plain", std::nullopt);
  ASSERT_TRUE(id) << backend::attachment_error_json(id.error()).dump();
  // Six characters for "local-" and 36 for the part that makes the id unique.
  EXPECT_EQ(id->size(), 42u);
  EXPECT_TRUE(id->starts_with("local-"));
  const auto folder = fs::data_dir() / "attachments";
  EXPECT_EQ(fs::read_file(folder / *id).value(), "hello");
  // The sidecar lies beside the file under the same id plus ".meta.json". It records the size of
  // the decoded bytes, 5, and not that of the base64 text.
  EXPECT_EQ(fs::read_file(folder / (*id + ".meta.json")).value(),
            R"({"mime_type":"TEXT/Plain","size_bytes":5,"filename":null})");
  struct stat info {};
  ASSERT_EQ(::stat((folder / *id).c_str(), &info), 0);
  // Only the permission bits are compared. The file is for its owner alone, and so is the folder
  // checked below.
  EXPECT_EQ(info.st_mode & 0777, 0600u);
  ASSERT_EQ(::stat(folder.c_str(), &info), 0);
  EXPECT_EQ(info.st_mode & 0777, 0700u);

  auto named = backend::persist_assistant_attachment("aGk=", "text/plain", "hi.txt");
  ASSERT_TRUE(named);
  // Each call must make a new id, or a later attachment would overwrite an earlier one.
  EXPECT_NE(*named, *id);
  EXPECT_EQ(backend::read_attachment_meta(*named), (backend::ChatAttachmentMeta{"text/plain", 2, "hi.txt"}));
}

TEST_F(PersistTest, ARefusedPayloadWritesNothing) {
  auto refused = backend::persist_assistant_attachment("aGVsbG8=", "application/x-msi", std::nullopt);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().code, "unsupportedType");
  const auto folder = fs::data_dir() / "attachments";
  // Accepts a missing folder as well as an empty one, so creating the folder before the check
  // would not fail the test, but leaving a file in it would.
  EXPECT_TRUE(!std::filesystem::exists(folder) || std::filesystem::is_empty(folder));
}

TEST_F(PersistTest, AnUnwritableFolderIsACacheWriteFailure) {
  const auto folder = fs::data_dir() / "attachments";
  // Creates only the parent, which leaves the folder's own name free for the file written next.
  std::filesystem::create_directories(folder.parent_path());
  // A file where the folder should be: every write under it fails.
  ASSERT_TRUE(fs::atomic_write(folder, "not a folder"));
  auto failed = backend::persist_assistant_attachment("aGVsbG8=", "text/plain", std::nullopt);
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().code, "uploadFailed");
  // The code is the one used for failed uploads, but no request was involved, so there is no
  // status. The message alone tells that the local write failed.
  EXPECT_EQ(failed.error().http_status, std::nullopt);
  ASSERT_TRUE(failed.error().message);
  EXPECT_EQ(*failed.error().message, "cache write failed: Not a directory");
}

}  // namespace
}  // namespace tallowmere::test
