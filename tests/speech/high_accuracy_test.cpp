// The high-accuracy model: settings file, upgrade with back-off, hot swap
// and revert, against the fake model repository and the virtual clock.
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <cerrno>
#include <cstdlib>
#include <fstream>

#include "support/fake_service.h"
#include "support/named_pipe.h"
#include "support/routes_models.h"
#include "support/speech_fixtures.h"
#include "support/temp_dir.h"
#include "transcription/high_accuracy.h"
#include "util/fs.h"

namespace tallowmere::transcription {
namespace {

using namespace std::chrono_literals;

// Checks how the high-accuracy setting is stored and how a live transcriber moves between two
// generated models. Each model gives one fixed sentence, so the transcript tells which one is
// loaded. The fixture loads the base model first; a test then switches the setting on, runs the
// upgrade on the engine's state and may switch it off and revert. The waits of the upgrade go to a
// virtual clock, which records them for the tests to compare.
std::string read_all(const std::filesystem::path& p) {
  std::ifstream in(p, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

TEST(SttSettings, ReadsTheFlagAndKeepsAPinnedDigest) {
  test::TempDir dir;
  const auto path = dir / "stt_local_settings.json";
  // Only a real JSON true switches the flag on. A string, unreadable text or an object without the
  // key all read as off, and none of them is an error.
  const std::vector<std::pair<std::string, bool>> cases = {
      {R"({"high_accuracy_enabled":true,"other":1})", true},
      {R"({})", false},
      {R"({"high_accuracy_enabled":"yes"})", false},
      {"not json", false},
      {R"({"high_accuracy_enabled":true,"high_accuracy_enabled":false})", false},  // duplicate keys are invalid
  };
  for (const auto& [text, expected] : cases) {
    // The temporary stream is closed at the end of the statement, so the text is in the file
    // before it is read back.
    std::ofstream(path, std::ios::trunc) << text;
    EXPECT_EQ(read_stt_settings(path).high_accuracy_enabled, expected) << text;
  }
  std::filesystem::remove(path);
  EXPECT_FALSE(read_stt_settings(path).high_accuracy_enabled);

  write_stt_settings(path, {true, std::nullopt});
  // Without a digest the key is left out and not written as null.
  EXPECT_EQ(read_all(path), R"({"high_accuracy_enabled":true})");
  const std::string pin(64, 'c');
  write_stt_settings(path, {false, pin});
  EXPECT_EQ(read_stt_settings(path).high_accuracy_sha256, pin);
  // One entry in the folder means that no temporary file was left beside the settings.
  EXPECT_EQ(std::distance(std::filesystem::directory_iterator(dir.path()), std::filesystem::directory_iterator()), 1);
}

// The settings file is private like every file of ours, whatever the
// umask, and replaced in one step: when the replacing fails, the old
// setting is still there (it is never removed first).
TEST(SttSettings, WrittenPrivatelyAndReplacedInOneStep) {
  test::TempDir dir;
  const auto path = dir / "stt_local_settings.json";
  // Under this mask a file created with 0666 would end up as 0644, so 0600 has to be asked for by
  // the writer. The mask belongs to the whole process and is put back at once.
  const mode_t saved = ::umask(022);
  write_stt_settings(path, {false, std::nullopt});
  ::umask(saved);
  struct stat info {};
  ASSERT_EQ(::stat(path.c_str(), &info), 0);
  EXPECT_EQ(info.st_mode & 07777, 0600u);
  {
    // Renames fail only inside this block. The write must then leave the old text in place and
    // remove whatever it had prepared.
    fs::testing::ScopedRenameFailure failing(EACCES);
    write_stt_settings(path, {true, std::nullopt});
  }
  EXPECT_EQ(read_all(path), R"({"high_accuracy_enabled":false})");
  EXPECT_EQ(std::distance(std::filesystem::directory_iterator(dir.path()), std::filesystem::directory_iterator()), 1);
}

TEST(SttSettings, APipeInPlaceOfTheFileReadsAsDefaults) {
  test::TempDir dir;
  const auto path = dir / "stt_local_settings.json";
  ASSERT_TRUE(test::make_named_pipe(path));
  // Starts from values that are not the defaults, so the checks below prove that the read replaced
  // both. Opening a pipe for reading normally blocks until a writer appears, which must not happen
  // here.
  LocalSttSettings read{true, std::string("x")};
  EXPECT_TRUE(test::returns_without_a_writer(path, [&] { read = read_stt_settings(path); }));
  EXPECT_FALSE(read.high_accuracy_enabled);
  EXPECT_EQ(read.high_accuracy_sha256, std::nullopt);
}

class HighAccuracy : public ::testing::Test {
 protected:
  // Generated once for the suite; the tests copy the files or serve their bytes and leave the
  // originals alone.
  static void SetUpTestSuite() {
    models_ = new test::TempDir();
    ASSERT_TRUE(test::generate_whisper_model(*models_ / "base.bin", {{0.0, 1.0, "Base words."}}, "tiny128"));
    ASSERT_TRUE(test::generate_whisper_model(*models_ / "large.bin", {{0.0, 1.0, "High accuracy words."}}));
  }
  static void TearDownTestSuite() { delete models_; }

  void SetUp() override {
    // The settings file goes to this test's own data folder.
    ::setenv("XDG_DATA_HOME", (data_ / "xdg").c_str(), 1);
    ASSERT_TRUE(service_.start().has_value());
    repo_.install(service_);
    // With the base model already on disk, loading it needs no request, which lets a test count
    // the requests of the upgrade alone.
    std::filesystem::copy_file(*models_ / "base.bin", data_ / "ggml-base.en.bin");
    EngineConfig config{data_.path(), {service_.base_url()}, {}, clock_, 1};
    engine_ = make_local_transcriber(config);
    // Lowers the size limit to 1 MiB so that the small generated model is accepted as the large
    // one.
    engine_->state()->high_accuracy_min_bytes = 1024 * 1024;
    ASSERT_TRUE(ensure_whisper_context(*engine_->state()).has_value());
  }
  // Runs before the members are destroyed, so the settings folder still exists when the flag is
  // switched off.
  void TearDown() override { set_high_accuracy_enabled(false); }

  // One second of silence at 16 kHz is enough, as the generated models give their sentence
  // whatever they hear.
  std::string transcript() { return engine_->transcribe(std::vector<float>(16000, 0.0f)).value_or("<error>"); }
  std::filesystem::path large() const { return data_ / "ggml-large-v3-turbo-q5_0.bin"; }

  static test::TempDir* models_;
  test::TempDir data_;
  test::FakeService service_;
  test::ModelRepository repo_;
  std::shared_ptr<VirtualClock> clock_ = std::make_shared<VirtualClock>();
  std::shared_ptr<LocalTranscriber> engine_;
};
test::TempDir* HighAccuracy::models_ = nullptr;

TEST_F(HighAccuracy, DownloadsSwapsInAndRevertsToTheBaseModel) {
  repo_.add("/ggerganov/whisper.cpp/resolve/main/ggml-large-v3-turbo-q5_0.bin", read_all(*models_ / "large.bin"));
  EXPECT_EQ(transcript(), "Base words.");
  set_high_accuracy_enabled(true);
  upgrade_to_high_accuracy_model(engine_->state());
  EXPECT_TRUE(engine_->state()->swapped_to_high_accuracy.load());
  EXPECT_EQ(transcript(), "High accuracy words.");
  // One pass downloaded, the wait after it, the next pass loaded.
  EXPECT_EQ(clock_->sleeps(), std::vector<std::chrono::milliseconds>{30s});

  // The setting is cleared first and the base model loaded after it; a successful revert also
  // deletes the large file.
  set_high_accuracy_enabled(false);
  reload_base_model(engine_->state());
  EXPECT_FALSE(engine_->state()->swapped_to_high_accuracy.load());
  EXPECT_EQ(transcript(), "Base words.");
  EXPECT_FALSE(std::filesystem::exists(large()));
}

TEST_F(HighAccuracy, GivesUpAfterNinePassesWithTheBackOffSchedule) {
  set_high_accuracy_enabled(true);
  upgrade_to_high_accuracy_model(engine_->state());  // the repository has no such file
  EXPECT_FALSE(engine_->state()->swapped_to_high_accuracy.load());
  // The wait doubles from 30 s to 480 s; the next would be 960 s and is held at 600 s. Nine passes
  // have eight waits between them, and one request each.
  EXPECT_EQ(clock_->sleeps(), (std::vector<std::chrono::milliseconds>{30s, 60s, 120s, 240s, 480s, 600s, 600s, 600s}));
  EXPECT_EQ(service_.request_count(), 9u);
  EXPECT_EQ(transcript(), "Base words.");
}

TEST_F(HighAccuracy, FileNotMatchingThePinnedDigestIsNeverLoaded) {
  std::filesystem::copy_file(*models_ / "large.bin", large());
  // The file is complete but its digest is not this one. Switching the flag on in the next line
  // must keep the pin, otherwise the file would be loaded.
  write_stt_settings(stt_local_settings_path(), {true, std::string(64, 'd')});
  set_high_accuracy_enabled(true);
  upgrade_to_high_accuracy_model(engine_->state());
  EXPECT_FALSE(engine_->state()->swapped_to_high_accuracy.load());
  EXPECT_EQ(transcript(), "Base words.");
}

TEST_F(HighAccuracy, RevertThatCannotLoadTheBaseModelKeepsEverything) {
  std::filesystem::copy_file(*models_ / "large.bin", large());
  set_high_accuracy_enabled(true);
  upgrade_to_high_accuracy_model(engine_->state());
  ASSERT_TRUE(engine_->state()->swapped_to_high_accuracy.load());
  // The base file is gone and the repository was never given one, so the revert has nothing to
  // load. It must fail before it touches the running model, the swapped mark or the large file.
  std::filesystem::remove(data_ / "ggml-base.en.bin");
  reload_base_model(engine_->state());
  EXPECT_TRUE(engine_->state()->swapped_to_high_accuracy.load());
  EXPECT_TRUE(std::filesystem::exists(large()));
  EXPECT_EQ(transcript(), "High accuracy words.");
}

}  // namespace
}  // namespace tallowmere::transcription
