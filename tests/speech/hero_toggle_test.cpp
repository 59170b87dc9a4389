// The composer button's command through the real dispatcher: the release of
// a hero turn must not hold a worker of the runtime's pool while it waits
// for the final transcription, and the command answers only once the turn
// has reported its end.
#include <gtest/gtest.h>

#include <condition_variable>
#include <mutex>

#include <fmt/format.h>

#include "app/app_state.h"
#include "app/voice_hero.h"
#include "ipc/dispatcher.h"
#include "platform/audio_wav.h"
#include "platform/sim/sim.h"
#include "shell/headless/headless_shell.h"
#include "support/signal.h"
#include "support/temp_dir.h"
#include "util/runtime.h"

namespace tallowmere {
namespace {

using namespace std::chrono_literals;
using json::OrderedJson;

// Everything the test watches, in the order it happened.
class Journal {
 public:
  void add(std::string entry) {
    {
      std::lock_guard lock(mutex_);
      entries_.push_back(std::move(entry));
    }
    changed_.notify_all();
  }
  bool wait_for(const std::string& prefix) {
    std::unique_lock lock(mutex_);
    return changed_.wait_for(lock, 20s, [&] { return index_locked(prefix) >= 0; });
  }
  std::ptrdiff_t index(const std::string& prefix) const {
    std::lock_guard lock(mutex_);
    return index_locked(prefix);
  }
  std::size_t count(const std::string& prefix) const {
    std::lock_guard lock(mutex_);
    return static_cast<std::size_t>(
        std::count_if(entries_.begin(), entries_.end(), [&](const auto& e) { return e.starts_with(prefix); }));
  }

 private:
  std::ptrdiff_t index_locked(const std::string& prefix) const {
    auto it = std::find_if(entries_.begin(), entries_.end(), [&](const auto& e) { return e.starts_with(prefix); });
    return it == entries_.end() ? -1 : it - entries_.begin();
  }
  mutable std::mutex mutex_;
  std::condition_variable changed_;
  std::vector<std::string> entries_;
};

using Gate = test::Signal;

// A settled engine whose final transcription waits for the test.
class GatedTranscriber final : public transcription::Transcriber {
 public:
  GatedTranscriber(std::shared_ptr<Journal> journal, std::shared_ptr<Gate> gate)
      : journal_(std::move(journal)), gate_(std::move(gate)) {}
  void start_warm_up() override {}
  std::expected<std::string, std::string> transcribe_wav(const std::filesystem::path&) override {
    journal_->add("final transcription begun");
    gate_->wait();
    return std::string("Book a table for two.");
  }
  std::expected<std::string, std::string> transcribe(std::span<const float>) override { return std::string(); }
  bool is_settled() override { return true; }

 private:
  std::shared_ptr<Journal> journal_;
  std::shared_ptr<Gate> gate_;
};

class HearsSpeech final : public vad::VoiceActivityDetector {
 public:
  void ensure_loaded() override {}
  bool contains_speech(std::span<const float> samples) override { return !samples.empty(); }
  bool is_settled() override { return true; }
};

// A microphone that hears one loud chunk and leaves a one-second recording.
class LoudCapture final : public platform::AudioCapture {
 public:
  explicit LoudCapture(std::filesystem::path wav) : wav_(std::move(wav)) {}
  std::expected<void, platform::PlatformError> start_recording(platform::AudioListener listener) override {
    recording_ = true;
    std::vector<std::int16_t> chunk(1600);
    for (std::size_t i = 0; i < chunk.size(); ++i) chunk[i] = i % 2 == 0 ? 8000 : -8000;
    listener(platform::AudioChunk{chunk, 16000});
    return {};
  }
  std::expected<std::filesystem::path, platform::PlatformError> stop_recording() override {
    recording_ = false;
    return wav_;
  }
  bool is_recording() const override { return recording_; }

 private:
  std::filesystem::path wav_;
  bool recording_ = false;
};

class HeroToggleCommand : public ::testing::Test {
 protected:
  void SetUp() override {
    const auto wav = dir_ / "turn.wav";
    auto writer = platform::WavWriter::create(wav, 1, 16000);
    ASSERT_TRUE(writer.has_value());
    for (int i = 0; i < 16000; ++i) ASSERT_TRUE(writer->write_sample(i % 2 == 0 ? 0.25f : -0.25f));
    ASSERT_TRUE(writer->finalize());

    auto objects = platform::sim::make_platform();
    objects.audio_capture = std::make_unique<LoudCapture>(wav);
    shell_.manage(std::make_shared<app::AppState>(std::move(objects), nullptr));
    shell_.set_broadcast_observer(
        [journal = journal_](const shell::HeadlessShell::Broadcast& b) { journal->add(b.event + " " + b.payload_json); });
    app::set_speech_engines({std::make_shared<GatedTranscriber>(journal_, gate_), std::make_shared<HearsSpeech>()});
  }
  void TearDown() override {
    gate_->set();
    app::set_speech_engines({});
  }

  // Sends the composer button's command; its answer lands in the journal as
  // "answer <n> <reply>".
  void toggle(int n) {
    ipc::Invocation invocation;
    invocation.name = "toggle_hero_turn";
    invocation.payload = json::Json::object();
    invocation.window = "main";
    invocation.shell = &shell_;
    invocation.responder = ipc::Responder([journal = journal_, n](std::expected<std::string, OrderedJson> answer) {
      journal->add(fmt::format("answer {} {}", n, answer ? *answer : "rejected " + json::dump(answer.error())));
    });
    ipc::bridge_invoke(std::move(invocation));
  }

  test::TempDir dir_;
  shell::HeadlessShell shell_;
  // Shared: the final transcription's thread may outlive a failed test.
  std::shared_ptr<Journal> journal_ = std::make_shared<Journal>();
  std::shared_ptr<Gate> gate_ = std::make_shared<Gate>();
};

TEST_F(HeroToggleCommand, ReleaseLeavesEveryPoolWorkerFreeAndAnswersAfterTheTurnEnded) {
  toggle(1);
  ASSERT_TRUE(journal_->wait_for("answer 1 "));
  ASSERT_GE(journal_->index("answer 1 true"), 0);

  toggle(2);
  ASSERT_TRUE(journal_->wait_for("final transcription begun"));

  // While the release waits for its transcript, every worker of the pool
  // must still be able to run at the same time: each task waits until all
  // have arrived, which only happens when none of them is held elsewhere.
  // The wait stays well inside the final transcription's 20 s limit, after
  // which a release would let go of a worker it held.
  struct Barrier {
    std::mutex mutex;
    std::condition_variable all_in;
    unsigned arrived = 0;
  };
  auto barrier = std::make_shared<Barrier>();
  auto& runtime = ipc::async_runtime();
  const unsigned workers = runtime.pool_size();
  for (unsigned i = 0; i < workers; ++i) {
    runtime.spawn([barrier, workers] {
      std::unique_lock lock(barrier->mutex);
      ++barrier->arrived;
      barrier->all_in.notify_all();
      // Longer than the test waits, so that no task lets go of its worker
      // (and lets a queued one in) before the test has judged.
      barrier->all_in.wait_for(lock, 15s, [&] { return barrier->arrived >= workers; });
    });
  }
  {
    std::unique_lock lock(barrier->mutex);
    EXPECT_TRUE(barrier->all_in.wait_for(lock, 10s, [&] { return barrier->arrived >= workers; }))
        << barrier->arrived << " of " << workers << " pool workers were free during the release";
  }
  EXPECT_EQ(journal_->index("answer 2 "), -1) << "answered before the turn ended";

  gate_->set();
  ASSERT_TRUE(journal_->wait_for("answer 2 "));
  const auto ended = journal_->index("tallowmere://turn-ended ");
  ASSERT_GE(ended, 0);
  EXPECT_EQ(journal_->count("tallowmere://turn-ended "), 1u);
  // No assistant host: the hand-off is refused, reported as completed, and
  // the HUD shows why only after the report.
  EXPECT_GE(journal_->index("tallowmere://turn-ended {\"outcome\":\"completed\""), 0);
  EXPECT_LT(ended, journal_->index("tallowmere://hud-state {\"tag\":\"error\""));
  EXPECT_LT(ended, journal_->index("answer 2 false"));
}

}  // namespace
}  // namespace tallowmere
