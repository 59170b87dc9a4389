// Model downloads against the fake model repository over real HTTP.
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <fstream>

#include "model_provisioning/model_download.h"
#include "support/fake_service.h"
#include "support/routes_models.h"
#include "support/temp_dir.h"
#include "transcription/high_accuracy.h"

namespace tallowmere::model_provisioning {
namespace {

using test::ModelRepository;
using test::Reply;

// Downloads generated bytes from a fake repository and checks what is left on disk and how each
// failure is named. The plain download publishes a complete file or leaves nothing behind, while a
// resumable pass keeps a partial file that the next pass can continue. Answers queued on the
// service are used up before the repository's own, so a test can spoil one request and let the
// following one succeed. The digest comes from a pinned value or, without one, from the server's
// ETag.
constexpr std::uint64_t k_min = 64 * 1024;  // small models keep the tests quick
constexpr const char* k_path = "/ggerganov/whisper.cpp/resolve/main/ggml-base.en.bin";

// Multiples of 7 alone repeat every 26 bytes, so the second term shifts the sequence after each
// 251. With the default seed, byte 0 is 'a', byte 1 is 'h', and byte 251 is 'q' where the plain
// sequence would give 'p'. A piece joined at the wrong offset is therefore likely to show in a
// comparison.
std::string pattern(std::size_t n, char seed = 'a') {
  std::string s(n, '\0');
  for (std::size_t i = 0; i < n; ++i) s[i] = static_cast<char>(seed + (i * 7 + i / 251) % 26);
  return s;
}

// A file that cannot be opened gives an empty string, so a missing download fails the comparison
// instead of stopping the test.
std::string read_all(const std::filesystem::path& p) {
  std::ifstream in(p, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

// Sorted because a directory is listed in no particular order. The tests use the list to show that
// no temporary file remains.
std::vector<std::string> names_in(const std::filesystem::path& dir) {
  std::vector<std::string> names;
  for (const auto& e : std::filesystem::directory_iterator(dir)) names.push_back(e.path().filename().string());
  std::sort(names.begin(), names.end());
  return names;
}

class ModelDownload : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(service_.start().has_value());
    // The repository starts empty for each test, and a path that has not been added is answered
    // with 404.
    repo_.install(service_);
  }
  std::string url(std::string_view path = k_path) const { return service_.base_url() + std::string(path); }
  std::filesystem::path model() const { return dir_ / "ggml-base.en.bin"; }

  test::FakeService service_;
  ModelRepository repo_;
  test::TempDir dir_;
};

TEST_F(ModelDownload, MissingOrShortFileIsDownloadedAndPublished) {
  const auto bytes = pattern(k_min + 100);
  repo_.add(k_path, bytes);
  // This is 65535 bytes against a minimum of 65536, so the file counts as missing and is replaced.
  std::ofstream(model(), std::ios::binary) << std::string(k_min - 1, 'x');  // one byte short: fetched again
  ASSERT_TRUE(download_model_file(model(), url(), k_min).has_value());
  EXPECT_EQ(read_all(model()), bytes);
  EXPECT_EQ(names_in(dir_.path()), std::vector<std::string>{"ggml-base.en.bin"});
  // A file of the minimum size is used without a request.
  service_.clear();
  ASSERT_TRUE(download_model_file(model(), url(), k_min).has_value());
  EXPECT_EQ(service_.request_count(), 0u);
}

// The model folder is also the one of the secrets file: the download
// creates it, its parents and the model private, whatever the umask.
TEST_F(ModelDownload, CreatesItsFoldersAndFilesPrivately) {
  const auto bytes = pattern(k_min + 10);
  repo_.add(k_path, bytes);
  const auto nested = dir_ / "roaming" / "ai.tallowmere.app" / "ggml-base.en.bin";
  const auto resumed = dir_ / "other" / "ggml-base.en.bin";
  // With this mask ordinary folders would be 0755 and files 0644, so the private modes have to
  // come from the download itself. Both results are kept and asserted only after the mask is
  // restored, because a failed fatal assertion would leave the test with the mask still changed.
  const mode_t saved = ::umask(022);
  const bool plain = download_model_file(nested, url(), k_min).has_value();
  const bool resumable = resumable_download_pass(resumed, url(), k_min, std::nullopt).has_value();
  ::umask(saved);
  ASSERT_TRUE(plain);
  ASSERT_TRUE(resumable);
  // Uses EXPECT, as the lambda returns a value and a fatal assertion would not compile in it.
  auto mode_of = [](const std::filesystem::path& p) {
    struct stat info {};
    EXPECT_EQ(::stat(p.c_str(), &info), 0) << p;
    return info.st_mode & 07777;
  };
  for (const auto& folder : {dir_ / "roaming", nested.parent_path(), resumed.parent_path()}) {
    EXPECT_EQ(mode_of(folder), 0700u) << folder;
  }
  for (const auto& file : {nested, resumed}) EXPECT_EQ(mode_of(file), 0600u) << file;
}

TEST_F(ModelDownload, ErrorPageWithStatus200IsTooSmallAndLeavesNothing) {
  // The status says success, so only the size of 5000 bytes against the 10 MiB minimum gives the
  // page away.
  repo_.add(k_path, ModelRepository::File{std::string(5000, '<'), std::nullopt, false});
  auto result = download_model_file(model(), url(), 10485760);
  ASSERT_FALSE(result.has_value());
  EXPECT_EQ(result.error().to_string(),
            "downloaded model is too small (5000 bytes < 10485760); likely a truncated transfer or an error page");
  EXPECT_TRUE(names_in(dir_.path()).empty());
}

// Only the start of the message is compared, since the rest can hold the service's port or the
// system's own wording.
struct PlainFailure {
  const char* name;
  std::function<void(test::FakeService&)> script;
  const char* prefix;
};

class ModelDownloadFailure : public ModelDownload, public ::testing::WithParamInterface<PlainFailure> {};

TEST_P(ModelDownloadFailure, NamesTheStepAndLeavesNoTemporaryFile) {
  // The script queues at most one answer, which is used for the single request made below.
  GetParam().script(service_);
  auto result = download_model_file(model(), url(), k_min);
  ASSERT_FALSE(result.has_value());
  EXPECT_TRUE(result.error().to_string().starts_with(GetParam().prefix)) << result.error().to_string();
  EXPECT_TRUE(names_in(dir_.path()).empty());
}

INSTANTIATE_TEST_SUITE_P(
    Cases, ModelDownloadFailure,
    ::testing::Values(PlainFailure{"not_found", [](auto&) {}, "model download HTTP 404 Not Found"},
                      PlainFailure{"teapot", [](auto& s) { s.enqueue("GET", k_path, Reply::text(418, "no")); },
                                   "model download HTTP 418 <unknown status code>"},
                      PlainFailure{"dropped", [](auto& s) { s.enqueue("GET", k_path, Reply::dropped()); }, "GET http://"},
                      PlainFailure{"cut_off",
                                   [](auto& s) {
                                     // The headers arrive and 1000 bytes follow before the
                                     // connection is cut, so the failure belongs to reading the
                                     // body. A dropped connection gives no answer at all and fails
                                     // at the request.
                                     auto r = Reply::stream({test::Chunk{std::string(1000, 'x')}});
                                     r.chunked_encoding = false;
                                     r.abort_after_chunks = true;
                                     s.enqueue("GET", k_path, r);
                                   },
                                   "read model body"}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(ModelDownload, FolderAtTheModelPathIsNeverTakenForAModel) {
  // The folder is not empty, so a file cannot be renamed over it. The download runs in full and
  // fails only when publishing, and the folder with its contents has to survive.
  std::filesystem::create_directories(model() / "inside");
  repo_.add(k_path, pattern(k_min));
  // With a minimum of zero the size cannot be the reason for the refusal; what counts is that a
  // folder is not a file.
  EXPECT_FALSE(file_at_least(model(), 0));
  auto result = download_model_file(model(), url(), k_min);
  ASSERT_FALSE(result.has_value());
  EXPECT_TRUE(result.error().to_string().starts_with("publish model to ")) << result.error().to_string();
  EXPECT_TRUE(std::filesystem::is_directory(model() / "inside"));
  EXPECT_EQ(names_in(dir_.path()), std::vector<std::string>{"ggml-base.en.bin"});
}

TEST_F(ModelDownload, UnreachableHostFailsAtTheRequest) {
  auto result = download_model_file(model(), "http://127.0.0.1:9/x.bin", k_min);
  ASSERT_FALSE(result.has_value());
  // The context names the request exactly; the cause is left unchecked because its text depends on
  // the system.
  EXPECT_EQ(result.error().context, "GET http://127.0.0.1:9/x.bin");
}

class ResumableDownload : public ModelDownload {
 protected:
  std::filesystem::path partial() const { return partial_download_path(model()); }
  void write_partial(const std::string& bytes) { std::ofstream(partial(), std::ios::binary) << bytes; }
};

TEST_F(ResumableDownload, ResumesFromThePartialAndVerifiesTheDigest) {
  const auto bytes = pattern(k_min * 3);
  ModelRepository::File file{bytes, "\"" + ModelRepository::sha256_hex(bytes) + "\"", false};
  // Quotes and digits pass through toupper unchanged, so only the letters a to f are altered. The
  // cast is needed because toupper is undefined for negative char values.
  for (char& c : *file.etag) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));  // quoted upper case
  repo_.add(k_path, file);
  // One third is already there, so the request has to start at byte 65536. The digest covers the
  // joined file, old part included.
  write_partial(bytes.substr(0, k_min));
  ASSERT_TRUE(resumable_download_pass(model(), url(), k_min, std::nullopt).has_value());
  EXPECT_EQ(read_all(model()), bytes);
  EXPECT_FALSE(std::filesystem::exists(partial()));
  ASSERT_EQ(service_.requests().size(), 1u);
  EXPECT_EQ(service_.requests()[0].header("range"), "bytes=65536-");
}

TEST_F(ResumableDownload, WholeFileAnswerRestartsThePartial) {
  const auto bytes = pattern(k_min * 2);
  // The last field makes the server ignore the range and send everything. The 1000 bytes on disk
  // must then be dropped; appending to them would give 132072 bytes instead of 131072.
  repo_.add(k_path, ModelRepository::File{bytes, std::nullopt, true});
  write_partial(std::string(1000, 'z'));
  ASSERT_TRUE(resumable_download_pass(model(), url(), k_min, std::nullopt).has_value());
  EXPECT_EQ(read_all(model()), bytes);
}

TEST_F(ResumableDownload, RangePastTheEndCountsAsCompleteOnlyWithAFullPartial) {
  const auto bytes = pattern(k_min);
  repo_.add(k_path, bytes);
  write_partial(bytes.substr(0, 1000));
  // The partial holds 1000 bytes, below the minimum, so this answer cannot mean that the file is
  // complete. It is reported as a failure and the partial stays.
  service_.enqueue("GET", k_path, Reply::text(416, ""));
  auto short_partial = resumable_download_pass(model(), url(), k_min, std::nullopt);
  ASSERT_FALSE(short_partial.has_value());
  EXPECT_EQ(short_partial.error().to_string(), "model download HTTP 416");
  EXPECT_TRUE(std::filesystem::exists(partial()));

  write_partial(bytes);  // the whole file already arrived in an earlier pass
  // Nothing is queued now. The partial already has its full 65536 bytes, so no more are needed,
  // and with the right digest it is published as the model.
  ASSERT_TRUE(resumable_download_pass(model(), url(), k_min, ModelRepository::sha256_hex(bytes)).has_value());
  EXPECT_EQ(read_all(model()), bytes);
}

TEST_F(ResumableDownload, DigestMismatchDiscardsThePartial) {
  const auto bytes = pattern(k_min);
  // Well formed as a digest but wrong for these bytes. The partial has to go, or the next pass
  // would continue from content that can never match.
  repo_.add(k_path, ModelRepository::File{bytes, "\"" + std::string(64, 'a') + "\"", false});
  auto result = resumable_download_pass(model(), url(), k_min, std::nullopt);
  ASSERT_FALSE(result.has_value());
  EXPECT_EQ(result.error().to_string(), "model download hash mismatch (got " + ModelRepository::sha256_hex(bytes) +
                                            ", want " + std::string(64, 'a') + ") — partial discarded");
  EXPECT_FALSE(std::filesystem::exists(partial()));
  EXPECT_FALSE(std::filesystem::exists(model()));
}

TEST_F(ResumableDownload, PinnedDigestOverridesTheServersHeader) {
  const auto bytes = pattern(k_min);
  repo_.add(k_path, bytes);  // the server's header matches the bytes
  // The server's own digest would have let this pass succeed, so the failure proves that the
  // pinned one was used.
  auto result = resumable_download_pass(model(), url(), k_min, std::string(64, 'b'));
  ASSERT_FALSE(result.has_value());
  EXPECT_TRUE(result.error().to_string().starts_with("model download hash mismatch")) << result.error().to_string();
  EXPECT_FALSE(std::filesystem::exists(model()));
}

TEST_F(ResumableDownload, CutTransferKeepsThePartialForTheNextPass) {
  const auto bytes = pattern(k_min * 2);
  repo_.add(k_path, bytes);
  // The first pass gets 5000 of 131072 bytes. The queued answer is then used up, and the second
  // pass is served by the repository and completes the file.
  auto cut = Reply::stream({test::Chunk{bytes.substr(0, 5000)}});
  cut.chunked_encoding = false;
  cut.abort_after_chunks = true;
  service_.enqueue("GET", k_path, cut);
  auto first = resumable_download_pass(model(), url(), k_min, std::nullopt);
  ASSERT_FALSE(first.has_value());
  EXPECT_EQ(first.error().context, "read model body (partial kept for resume)");
  EXPECT_EQ(read_all(partial()), bytes.substr(0, 5000));
  ASSERT_TRUE(resumable_download_pass(model(), url(), k_min, std::nullopt).has_value());
  EXPECT_EQ(read_all(model()), bytes);
}

TEST_F(ResumableDownload, SizeRulesOfTheDeclaredTotal) {
  const auto bytes = pattern(k_min);
  // A range answer that claims a smaller total than it sends overshoots.
  auto overshoot = Reply::stream({test::Chunk{bytes.substr(100)}});
  // The header declares 200 bytes in total, but 65436 are sent on top of the 100 on disk. More
  // data cannot repair a file that is too long, so the partial is discarded.
  overshoot.status = 206;
  overshoot.with_header("Content-Range", "bytes 100-199/200");
  service_.enqueue("GET", k_path, overshoot);
  write_partial(bytes.substr(0, 100));
  auto over = resumable_download_pass(model(), url(), k_min, std::nullopt);
  ASSERT_FALSE(over.has_value());
  EXPECT_EQ(over.error().to_string(), "model download overshot its declared size — partial discarded");
  EXPECT_FALSE(std::filesystem::exists(partial()));

  // A whole-file answer without a length that ends short is incomplete.
  service_.enqueue("GET", k_path, Reply::stream({test::Chunk{bytes.substr(0, 300)}}));
  // The transfer ends properly as far as HTTP is concerned, so only the minimum size shows that it
  // is short. No total was declared, hence None in the message; the count is 300 because the
  // earlier partial is gone.
  auto incomplete = resumable_download_pass(model(), url(), k_min, std::nullopt);
  ASSERT_FALSE(incomplete.has_value());
  EXPECT_EQ(incomplete.error().to_string(), "model download incomplete (300 of None bytes); partial kept for resume");
  EXPECT_TRUE(std::filesystem::exists(partial()));
}

// The quotes are removed and the digits lowered before use. A weak tag is refused whatever it
// contains, since it does not promise identical bytes, and so is any other length or a letter
// beyond f.
TEST(EtagDigest, AcceptsOnlyExactlySixtyFourHexDigits) {
  const std::string hex(64, 'A');
  EXPECT_EQ(digest_from_etag("\"" + hex + "\""), std::string(64, 'a'));
  EXPECT_FALSE(digest_from_etag(std::string(63, 'a')));
  EXPECT_FALSE(digest_from_etag(std::string(65, 'a')));
  EXPECT_FALSE(digest_from_etag(std::string(64, 'g')));
  EXPECT_FALSE(digest_from_etag("W/\"" + hex + "\""));
}

}  // namespace
}  // namespace tallowmere::model_provisioning
