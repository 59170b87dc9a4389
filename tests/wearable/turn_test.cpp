// A wearable turn from the link's events to the hero-turn road: the HUD
// states in order, the transcript handed on, the UI's ble-event payloads,
// and a disconnection that abandons the turn without a trace.
#include <gtest/gtest.h>

#include <condition_variable>
#include <filesystem>
#include <mutex>

#include "app/wearable_turn.h"
#include "support/temp_dir.h"
#include "support/virtual_timer.h"
#include "util/json.h"

namespace tallowmere::app {
namespace {

namespace stdfs = std::filesystem;
using namespace std::chrono_literals;
using wearable::AudioCodec;
using wearable::ButtonAction;

// Answers each recording with the same text and notes its path without opening it, so a test can
// still ask where the recording was after it is deleted.
class CannedTranscriber final : public transcription::Transcriber {
 public:
  explicit CannedTranscriber(std::string text) : text_(std::move(text)) {}
  void start_warm_up() override {}
  std::expected<std::string, std::string> transcribe_wav(const std::filesystem::path& path) override {
    std::lock_guard lock(mutex_);
    files_.push_back(path);
    return text_;
  }
  // Raw samples give empty text, so the fixed transcript can come only from a recording handed
  // over as a file.
  std::expected<std::string, std::string> transcribe(std::span<const float>) override { return std::string(); }
  bool is_settled() override { return true; }
  std::vector<stdfs::path> files() {
    std::lock_guard lock(mutex_);
    return files_;
  }

 private:
  std::string text_;
  std::mutex mutex_;
  std::vector<stdfs::path> files_;
};

// Turns the calls into lines in one list, which keeps their order across the different methods.
// Levels are only counted and warming is ignored.
class RecordingUi final : public VoiceUiSink {
 public:
  void apply_hud_state(const HudState& state) override { add(json::dump(state.to_json())); }
  void emit_partial_text(const std::string& text) override { add("partial " + text); }
  void emit_level(float) override { ++levels; }
  // states() does not filter this line out, so a turn-ended call would break the exact lists the
  // tests compare with.
  void emit_turn_ended(const TurnEnded&) override { add("turn-ended"); }
  void emit_warming(bool) override {}
  std::vector<std::string> states() {
    std::lock_guard lock(mutex_);
    std::vector<std::string> out;
    for (const auto& l : lines_) {
      // Partial text is left out so that the expected lists hold whether or not live transcription
      // reported anything in between.
      if (!l.starts_with("partial")) out.push_back(l);
    }
    return out;
  }
  std::atomic<int> levels{0};

 private:
  void add(std::string line) {
    std::lock_guard lock(mutex_);
    lines_.push_back(std::move(line));
  }
  std::mutex mutex_;
  std::vector<std::string> lines_;
};

class ChatSink final : public TranscriptSink {
 public:
  // The state returned here is the one the tests expect to see on the HUD last, after the
  // processing states.
  std::expected<HudState, std::string> deliver(const std::string& transcript) override {
    delivered.push_back(transcript);
    return HudState::routed("Assistant", "assistant", "Sent to Kelu…");
  }
  std::vector<std::string> delivered;
};

class WearableTurn : public ::testing::Test {
 protected:
  // The canned text starts with a blank-audio tag that must be gone by the time the transcript
  // reaches the HUD and the chat. Recordings go to the temporary folder, and the coordinator takes
  // both its clock and its delays from the virtual timer. The initializers use one another, so the
  // members must stay declared in this order.
  WearableTurn()
      : transcriber_(std::make_shared<CannedTranscriber>("[BLANK_AUDIO] Hello from the wearable.")),
        ui_(std::make_shared<RecordingUi>()),
        sink_(std::make_shared<ChatSink>()),
        bridge_(std::make_shared<wearable::OmiBridge>(
            [this]() -> std::expected<stdfs::path, std::string> { return temp_.path(); })),
        turn_ui_(std::make_shared<WearableTurnUi>(transcriber_, ui_, sink_,
                                                  [bridge = bridge_] { return bridge->snapshot_samples(); })),
        driver_(wearable::OmiCoordinator({}, timer_.clock(), timer_.as_function()), bridge_, turn_ui_) {}

  // A tap toggles: the first starts a turn and the next one stops it.
  void button() { driver_.handle(wearable::ButtonEvent{ButtonAction::Tap}); }
  void audio(AudioCodec codec, std::vector<std::uint8_t> frame) {
    driver_.handle(wearable::AudioEvent{std::move(frame), codec});
  }
  // The fixture puts nothing else in this folder, so the count is the number of recordings on
  // disk.
  std::size_t files() const {
    std::size_t n = 0;
    for ([[maybe_unused]] const auto& e : stdfs::directory_iterator(temp_.path())) ++n;
    return n;
  }

  test::TempDir temp_;
  test::VirtualTimer timer_;
  std::shared_ptr<CannedTranscriber> transcriber_;
  std::shared_ptr<RecordingUi> ui_;
  std::shared_ptr<ChatSink> sink_;
  std::shared_ptr<wearable::OmiBridge> bridge_;
  std::shared_ptr<WearableTurnUi> turn_ui_;
  WearableTurnDriver driver_;
};

TEST_F(WearableTurn, AButtonToggledTurnReachesTheChatWithItsHudStatesInOrder) {
  audio(AudioCodec::Pcm8, {0x01});  // no turn: only the codec is noted
  EXPECT_EQ(files(), 0u);
  button();
  // Ten frames of 1600 bytes must give ten level reports, one for each frame; the single frame
  // sent before the turn adds none.
  for (int i = 0; i < 10; ++i) audio(AudioCodec::Pcm8, std::vector<std::uint8_t>(1600, 0x40));
  EXPECT_EQ(ui_->levels.load(), 10);
  timer_.advance(1s);
  button();
  // Checked without a wait, so the second tap must return only after the transcript was delivered.
  // Processing appears twice, first with no text and then with the cleaned transcript.
  EXPECT_EQ(ui_->states(), (std::vector<std::string>{
                               R"({"tag":"listening"})",
                               R"({"tag":"processing","transcript":""})",
                               R"({"tag":"processing","transcript":"Hello from the wearable."})",
                               R"({"tag":"routed","result":{"recipient":"Assistant","channel":"assistant","summary":"Sent to Kelu…"}})",
                           }));
  EXPECT_EQ(sink_->delivered, (std::vector<std::string>{"Hello from the wearable."}));
  // The recording was read, then removed: nothing of the user's voice stays.
  ASSERT_EQ(transcriber_->files().size(), 1u);
  EXPECT_EQ(transcriber_->files()[0].parent_path(), temp_.path());
  EXPECT_EQ(files(), 0u);
  EXPECT_FALSE(turn_ui_->live_running());
}

TEST_F(WearableTurn, ADisconnectionAbandonsTheTurnAndDeletesItsRecording) {
  button();
  audio(AudioCodec::Pcm8, std::vector<std::uint8_t>(1600, 0x40));
  // The recording is on disk while the turn still runs, so abandoning the turn has to delete it.
  EXPECT_EQ(files(), 1u);
  driver_.handle(wearable::DisconnectedEvent{});
  EXPECT_EQ(files(), 0u);
  // Hidden follows listening directly: an abandoned turn shows no processing state, because
  // nothing is transcribed.
  EXPECT_EQ(ui_->states(), (std::vector<std::string>{R"({"tag":"listening"})", R"({"tag":"hidden"})"}));
  EXPECT_TRUE(sink_->delivered.empty());
  // The coordinator is idle again: the silence watchdog finds nothing.
  timer_.advance(1min);
  EXPECT_TRUE(transcriber_->files().empty());
}

TEST_F(WearableTurn, ATurnWithoutAudioFlashesProcessingAndEndsQuietly) {
  button();
  timer_.advance(6s);  // the quiet turn stops itself
  EXPECT_EQ(ui_->states(), (std::vector<std::string>{R"({"tag":"listening"})",
                                                     R"({"tag":"processing","transcript":""})",
                                                     R"({"tag":"hidden"})"}));
  // The transcriber would have answered with text if given a recording, so the empty list shows
  // that a turn without audio sends nothing to the chat.
  EXPECT_TRUE(sink_->delivered.empty());
}

TEST(BleEventPayload, EachEventIsWrittenAsTheUiExpectsAndAudioNever) {
  const std::pair<wearable::BleEvent, std::string> cases[] = {
      {wearable::ButtonEvent{ButtonAction::DoubleTap}, R"({"kind":"button","action":"doubleTap"})"},
      {wearable::BatteryEvent{255}, R"({"kind":"battery","level":255})"},
      {wearable::ConnectedEvent{"Omi DevKit 2"}, R"({"kind":"connected","name":"Omi DevKit 2"})"},
      {wearable::ConnectedEvent{std::nullopt}, R"({"kind":"connected","name":null})"},
      {wearable::DisconnectedEvent{}, R"({"kind":"disconnected"})"},
  };
  // The payload is dereferenced unchecked, so each event in the table must have one; audio, which
  // has none, is tested apart.
  for (const auto& [event, golden] : cases) EXPECT_EQ(json::dump(*ble_event_payload(event)), golden);
  EXPECT_FALSE(ble_event_payload(wearable::AudioEvent{{1, 2, 3}, AudioCodec::Opus}));
}

}  // namespace
}  // namespace tallowmere::app
