/*
 * Runs a wearable voice turn from button press to delivered transcript. WearableTurnDriver passes
 * button actions to the coordinator and audio frames to the bridge; the coordinator's callbacks
 * then open or finish the bridge's recording and call WearableTurnUi. While a turn runs, a
 * background thread transcribes snapshots of the samples into partials; at its end the recorded
 * file is transcribed under a time limit and the text goes to the sink. The live thread and the
 * turn share one atomic flag, which every way of ending a turn clears first. start_wearable builds
 * these objects and must set the event sink before it starts the reconnect.
 */
#include "app/wearable_turn.h"

#include <future>
#include <system_error>
#include <thread>

#include "app/app_state.h"
#include "app/voice_hero.h"
#include "backend/mod.h"
#include "ipc/dispatcher.h"
#include "ipc/events.h"
#include "shell/shell.h"
#include "transcription/non_speech_filter.h"
#include "util/fs.h"
#include "util/log.h"
#include "util/runtime.h"

namespace tallowmere::app {

namespace {
constexpr std::string_view k_target = "omi";
// Live passes skip a snapshot with fewer samples than this; the final transcription has no such
// minimum.
constexpr std::size_t k_wearable_live_min_samples = 8000;
}  // namespace

// `ui` and `sink` are used without a test and must not be null. A null transcriber is allowed: the
// turn then yields no partials and no transcript. An empty `samples` function is allowed too.
WearableTurnUi::WearableTurnUi(std::shared_ptr<transcription::Transcriber> transcriber,
                               std::shared_ptr<VoiceUiSink> ui, std::shared_ptr<TranscriptSink> sink,
                               std::function<std::vector<float>()> samples)
    : transcriber_(std::move(transcriber)), ui_(std::move(ui)), sink_(std::move(sink)), samples_(std::move(samples)) {}

void WearableTurnUi::spawn_live_transcribe() {
  if (transcriber_) transcriber_->start_warm_up();
  ui_->apply_hud_state(HudState::listening());
  // Set before the thread starts, because the loop below ends as soon as it reads false.
  live_running_->store(true);
  // The thread gets its own shared copies and never touches `this`.
  const bool started = background_.spawn(
      [running = live_running_, samples = samples_, transcriber = transcriber_, ui = ui_](std::stop_token stop) {
        set_thread_name("tallowmere-omi-live-transcribe");
        // Lets some audio gather before the first pass. A stop request cuts the sleep short and
        // ends the thread.
        if (!util::sleep_unless_stopped(stop, std::chrono::milliseconds(600))) return;
        // The end of the turn clears this flag and the loop leaves at its next test; the stop
        // token covers the object's destruction in the middle of a sleep or a transcription.
        while (running->load()) {
          // A missing sample source counts as an empty recording, which the length test then
          // skips.
          const auto copy = samples ? samples() : std::vector<float>{};
          if (copy.size() >= k_wearable_live_min_samples && transcriber) {
            if (auto text = transcriber->transcribe_until(copy, stop)) {
              // A result that filters down to nothing is dropped rather than sent as a blank
              // partial.
              const auto clean = transcription::non_speech_filter(*text);
              if (!clean.empty()) ui->emit_partial_text(clean);
            }
          }
          if (!util::sleep_unless_stopped(stop, std::chrono::milliseconds(750))) return;
        }
      });
  // Without a thread the turn simply runs without partials.
  (void)started;
}

void WearableTurnUi::forward_level(float level) { ui_->emit_level(level); }

void WearableTurnUi::on_turn_abandoned() {
  live_running_->store(false);
  ui_->apply_hud_state(HudState::hidden());
}

// Each path through here leaves the HUD hidden, in the state the sink returned or in an error, so
// it never stays on `processing`. The time limit covers the transcription; the delivery to the
// sink comes on top of it.
void WearableTurnUi::run_final_transcribe(const std::optional<std::filesystem::path>& wav) {
  live_running_->store(false);
  ui_->apply_hud_state(HudState::processing(""));
  if (!wav || !transcriber_) {
    ui_->apply_hud_state(HudState::hidden());
    return;
  }
  // Shared with the worker, because after a timeout this call returns while the worker still has a
  // result to store.
  auto promise = std::make_shared<std::promise<std::expected<std::string, std::string>>>();
  auto result = promise->get_future();
  const bool started = background_.spawn([promise, transcriber = transcriber_, path = *wav](std::stop_token) {
    set_thread_name("tallowmere-final-transcribe");
    auto text = transcriber->transcribe_wav(path);
    // The recording is the user's voice: it goes once it has been read,
    // also when the wait below has given up on it.
    std::error_code ignored;
    std::filesystem::remove(path, ignored);
    // Set last, so that the removal has been attempted before the waiting caller goes on.
    promise->set_value(std::move(text));
  });
  // The worker will not run, so the recording is removed here. Waiting would only use up the whole
  // limit, as nothing would fill the promise.
  if (!started) {
    log::warn(k_target, "run_with_timeout: failed to spawn worker thread");
    std::error_code ignored;
    std::filesystem::remove(*wav, ignored);
    ui_->apply_hud_state(HudState::hidden());
    return;
  }
  // A timeout does not cancel the worker, which takes no notice of its stop token: it finishes the
  // transcription, removes the file and stores a result nobody reads.
  if (result.wait_for(k_wearable_final_limit) != std::future_status::ready) {
    log::warn(k_target, "final transcribe timed out", {{"limit_secs", k_wearable_final_limit.count()}});
    ui_->apply_hud_state(HudState::hidden());
    return;
  }
  auto text = result.get();
  if (!text) {
    log::warn(k_target, fmt::format("final transcribe failed: {}", text.error()));
    ui_->apply_hud_state(HudState::hidden());
    return;
  }
  const auto clean = transcription::non_speech_filter(*text);
  // A turn without speech ends quietly: nothing is delivered and no error is shown.
  if (clean.empty()) {
    ui_->apply_hud_state(HudState::hidden());
    return;
  }
  // Shows the final text while the sink is still delivering it.
  ui_->apply_hud_state(HudState::processing(clean));
  auto next = sink_->deliver(clean);
  ui_->apply_hud_state(next ? *next : HudState::error(next.error(), false));
}

// The callbacks capture shared pointers rather than `this`, so they do not depend on where the
// driver lives.
WearableTurnDriver::WearableTurnDriver(wearable::OmiCoordinator coordinator,
                                       std::shared_ptr<wearable::OmiBridge> bridge,
                                       std::shared_ptr<WearableTurnUi> ui)
    : coordinator_(std::move(coordinator)), bridge_(std::move(bridge)), ui_(std::move(ui)) {
  auto codec = current_codec_;
  auto bridge_ref = bridge_;
  auto ui_ref = ui_;
  coordinator_.set_start_callback([codec, bridge_ref, ui_ref] {
    // The turn opens with the codec of the latest audio frame, or with the initial 1 when none has
    // arrived yet. A byte that names no codec falls back to Pcm8.
    const auto chosen = wearable::codec_from_byte(codec->load()).value_or(wearable::AudioCodec::Pcm8);
    bridge_ref->turn_start(chosen);
    ui_ref->spawn_live_transcribe();
  });
  coordinator_.set_stop_callback([bridge_ref, ui_ref] {
    // The stream is finished first, since its result is the file to transcribe; no path means
    // there is no recording.
    auto path = bridge_ref->finish_audio_stream();
    log::info(k_target, fmt::format("bridge: turn end (have_wav={})", path.has_value()));
    ui_ref->run_final_transcribe(path);
  });
  coordinator_.set_level_callback([ui_ref](float level) { ui_ref->forward_level(level); });
  // Copied after the three callbacks are set, so that the copy held by the level sink carries them
  // too.
  auto coordinator_copy = coordinator_;
  bridge_->set_level_sink([coordinator_copy](float level) mutable { coordinator_copy.on_audio_level(level); });
}

// Battery and connected events change nothing in the turn and fall through.
void WearableTurnDriver::handle(const wearable::BleEvent& event) {
  if (const auto* button = std::get_if<wearable::ButtonEvent>(&event)) {
    coordinator_.handle_button(button->action);
  } else if (const auto* audio = std::get_if<wearable::AudioEvent>(&event)) {
    // Stored before the frame is handed on, so that a turn starting next reads the newest codec.
    current_codec_->store(static_cast<std::uint8_t>(audio->codec));
    bridge_->take_audio_frame(audio->frame);
  } else if (std::holds_alternative<wearable::DisconnectedEvent>(event)) {
    // With no turn to abandon there is no recording to drop and no HUD to hide.
    if (!coordinator_.abandon_wearable_turn()) return;
    log::info(k_target, "bridge: disconnect mid-turn → abandon");
    // The unfinished recording is deleted without being transcribed.
    if (auto path = bridge_->finish_audio_stream()) {
      std::error_code ec;
      std::filesystem::remove(*path, ec);
    }
    ui_->on_turn_abandoned();
  }
}

void start_wearable(shell::Shell& shell, AppState& state) {
  if (!state.ble_backend) return;
  auto engines = speech_engines();
  auto ui = std::make_shared<ShellVoiceUiSink>(shell);
  auto client = state.backend_client;
  auto sink = std::make_shared<HeroTranscriptSink>(shell, [client]() -> std::optional<std::string> {
    if (!client) return std::nullopt;
    return client->connection_host();
  });
  auto bridge = std::make_shared<wearable::OmiBridge>(
      []() -> std::expected<std::filesystem::path, std::string> { return fs::private_temp_dir(); });
  // The live thread reads the recording through this function, so WearableTurnUi needs no
  // knowledge of the bridge.
  auto turn_ui = std::make_shared<WearableTurnUi>(engines.transcriber, ui, sink,
                                                  [bridge] { return bridge->snapshot_samples(); });
  wearable::OmiCoordinator coordinator({}, system_clock(), [](std::chrono::milliseconds delay, std::function<void()> task) {
    ipc::async_runtime().after(delay, std::move(task));
  });
  auto driver = std::make_shared<WearableTurnDriver>(std::move(coordinator), bridge, turn_ui);
  if (auto installed = state.ble_backend->set_event_sink(
          [driver, target = &shell, alive = shell.lifetime()](wearable::BleEvent event) {
            driver->handle(event);
            auto payload = ble_event_payload(event);
            auto live = alive.lock();
            if (payload && live) (void)ipc::emit_event(*target, ipc::events::k_ble_event, *payload);
          });
      !installed) {
    // Not fatal: the reconnect below is started all the same.
    log::debug(k_target, "omi BLE subscribe deferred (no device yet)", {{"error", installed.error().to_string()}});
  }
  // Comes after the sink is set, so that events caused by the reconnect have a receiver.
  state.ble_backend->startup_reconnect();
}

std::optional<json::OrderedJson> ble_event_payload(const wearable::BleEvent& event) {
  json::OrderedJson payload = json::OrderedJson::object();
  if (const auto* button = std::get_if<wearable::ButtonEvent>(&event)) {
    payload["kind"] = "button";
    payload["action"] = wearable::ui_name(button->action);
  } else if (const auto* battery = std::get_if<wearable::BatteryEvent>(&event)) {
    payload["kind"] = "battery";
    payload["level"] = battery->level;
  } else if (const auto* connected = std::get_if<wearable::ConnectedEvent>(&event)) {
    payload["kind"] = "connected";
    // An unnamed device still gets the key, with null as its value.
    payload["name"] = connected->name ? json::OrderedJson(*connected->name) : json::OrderedJson(nullptr);
  } else if (std::holds_alternative<wearable::DisconnectedEvent>(event)) {
    payload["kind"] = "disconnected";
  } else {
    return std::nullopt;
  }
  return payload;
}

}  // namespace tallowmere::app
