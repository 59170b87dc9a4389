// The wearable's voice turn end to end: the link's events drive the
// coordinator (button actions) and the audio bridge (frames), and the turn
// reaches the user as HUD states, live partials and levels, and its final
// transcript takes the hero-turn road to chat. Unlike a hero turn it has no
// minimum hold, no audio or speech test and no "tallowmere://turn-ended".
#pragma once

#include <atomic>
#include <chrono>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>

#include "app/voice_types.h"
#include "transcription/transcriber.h"
#include "util/background.h"
#include "util/json.h"
#include "wearable/bridge.h"
#include "wearable/coordinator.h"
#include "wearable/gatt.h"

namespace tallowmere::shell {
class Shell;
}

namespace tallowmere::app {

class AppState;

// How long the final transcription of a wearable turn may take.
inline constexpr std::chrono::seconds k_wearable_final_limit{20};

// What the user sees of a wearable turn and where its transcript goes.
class WearableTurnUi {
 public:
  WearableTurnUi(std::shared_ptr<transcription::Transcriber> transcriber, std::shared_ptr<VoiceUiSink> ui,
                 std::shared_ptr<TranscriptSink> sink, std::function<std::vector<float>()> samples);

  // A turn started: warm-up, `listening`, and the live partials on a thread
  // of their own.
  void spawn_live_transcribe();
  void forward_level(float level);
  // A turn stopped: the final transcription of its recording (at most 20 s)
  // on a worker thread, the transcript to the sink. Blocks the caller.
  void run_final_transcribe(const std::optional<std::filesystem::path>& wav);
  // A turn abandoned on a disconnection.
  void on_turn_abandoned();

  bool live_running() const { return live_running_->load(); }

 private:
  std::shared_ptr<transcription::Transcriber> transcriber_;
  std::shared_ptr<VoiceUiSink> ui_;
  std::shared_ptr<TranscriptSink> sink_;
  std::function<std::vector<float>()> samples_;
  std::shared_ptr<std::atomic<bool>> live_running_ = std::make_shared<std::atomic<bool>>(false);
  // Declared last: its threads are stopped and joined before the members
  // they were given copies of go away.
  util::BackgroundThreads background_;
};

// The one consumer of the link's events: button actions toggle the turn,
// audio frames feed it, a disconnection abandons it.
class WearableTurnDriver {
 public:
  WearableTurnDriver(wearable::OmiCoordinator coordinator, std::shared_ptr<wearable::OmiBridge> bridge,
                     std::shared_ptr<WearableTurnUi> ui);

  void handle(const wearable::BleEvent& event);
  std::uint8_t current_codec() const { return current_codec_->load(); }

 private:
  wearable::OmiCoordinator coordinator_;
  std::shared_ptr<wearable::OmiBridge> bridge_;
  std::shared_ptr<WearableTurnUi> ui_;
  std::shared_ptr<std::atomic<std::uint8_t>> current_codec_ = std::make_shared<std::atomic<std::uint8_t>>(1);
};

// Application setup: builds the wearable turn's objects on the speech
// engine, the HUD and the hero-turn road, installs the event sink on the
// link (button actions drive the turn, and every event but audio goes to
// the windows as "tallowmere://ble-event"), and starts the reconnect to the
// paired wearable.
void start_wearable(shell::Shell& shell, AppState& state);

// The "tallowmere://ble-event" payload of an event: {"kind", …} for
// button, battery, connected and disconnected; nothing for audio, which
// never reaches the UI.
std::optional<json::OrderedJson> ble_event_payload(const wearable::BleEvent& event);

}  // namespace tallowmere::app
