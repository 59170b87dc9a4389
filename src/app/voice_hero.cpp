/*
 * Connects the composer button to a voice turn and the turn's output to the windows. A click goes
 * through toggle_hero_slot(), which under the slot's lock either starts a session with
 * start_voice_turn() or takes the running one out for finish_hero_turn() to release. The session
 * talks back through the sinks, which turn its HUD states, levels and transcripts into shell
 * events. The speech engines and the practice flag are process-wide and read when a turn starts,
 * so a change reaches the next turn and not the running one.
 */
#include "app/voice_hero.h"

#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdlib>
#include <mutex>

#include "app/app_state.h"
#include "app/hud.h"
#include "backend/mod.h"
#include "ipc/dispatcher.h"
#include "ipc/events.h"
#include "model_provisioning/model_download.h"
#include "shell/shell.h"
#include "util/fs.h"
#include "util/log.h"

namespace tallowmere::app {
namespace {

constexpr std::string_view k_hotkey_target = "hotkey";
constexpr std::string_view k_target = "voice";
constexpr std::string_view k_mic_off_text =
    "Microphone access is off — turn it on in Windows Settings ▸ Privacy & security ▸ Microphone";
constexpr std::string_view k_no_host_text = "Finish setting up Kelu to start delegating";

std::mutex g_engines_mutex;
std::optional<SpeechEngines> g_engines;
std::atomic<bool> g_practice{false};

}  // namespace

transcription::EngineConfig speech_engine_config() {
  transcription::EngineConfig config;
  config.data_dir = fs::app_dir();
  config.sources = model_provisioning::model_sources_from_environment();
  // A fixed thread count for machines shared with other heavy work (test
  // runners): ggml's spinning workers slow each other down badly there.
  if (const char* threads = std::getenv("TALLOWMERE_WHISPER_THREADS"); threads != nullptr) {
    // Text that is no number gives 0 and is ignored, like other values outside 1 to 64: "8" sets
    // eight threads, while "abc" and "65" leave the default.
    const int n = std::atoi(threads);
    if (n > 0 && n <= 64) config.threads = n;
  }
  return config;
}

SpeechEngines speech_engines() {
  std::lock_guard lock(g_engines_mutex);
  // The lock is held while the engines are made, so two first callers share one pair. A pair with
  // either half missing is rebuilt whole. The returned copy keeps both engines alive for a turn
  // even after a later replacement.
  if (!g_engines || !g_engines->transcriber || !g_engines->detector) {
    const auto config = speech_engine_config();
    g_engines = SpeechEngines{transcription::transcription_engine(config),
                              vad::vad_engine(vad::VadConfig{config.data_dir, config.sources, config.download})};
  }
  return *g_engines;
}

void set_speech_engines(SpeechEngines engines) {
  std::lock_guard lock(g_engines_mutex);
  g_engines = std::move(engines);
}

void release_speech_engines() {
  // The pair is moved out under the lock but dropped after it, so that no caller waits for the
  // mutex while an engine is being destroyed.
  SpeechEngines engines;
  {
    std::lock_guard lock(g_engines_mutex);
    if (g_engines) engines = std::move(*g_engines);
    g_engines.reset();
  }
  engines = {};
  transcription::release_transcription_engine();
  vad::release_vad_engine();
}

bool practice_armed() { return g_practice.load(); }
void set_practice_armed(bool armed) { g_practice.store(armed); }

void ShellVoiceUiSink::apply_hud_state(const HudState& state) { app::apply_hud_state(shell_, state); }

void ShellVoiceUiSink::emit_partial_text(const std::string& text) {
  json::OrderedJson payload = json::OrderedJson::object();
  payload["text"] = text;
  ipc::emit_to_all(shell_, ipc::events::k_transcript_partial, payload);
}

void ShellVoiceUiSink::emit_level(float level) {
  json::OrderedJson payload = json::OrderedJson::object();
  // JSON has no notation for NaN or infinity, so such a level is sent as null and the message
  // keeps its shape.
  if (std::isfinite(level)) {
    payload["level"] = level;
  } else {
    payload["level"] = nullptr;
  }
  ipc::emit_to_all(shell_, ipc::events::k_transcript_partial, payload);
}

void ShellVoiceUiSink::emit_turn_ended(const TurnEnded& ended) {
  ipc::emit_to_all(shell_, ipc::events::k_turn_ended, ended.to_json());
}

void ShellVoiceUiSink::emit_warming(bool warming) {
  json::OrderedJson payload = json::OrderedJson::object();
  payload["warming"] = warming;
  ipc::emit_to_all(shell_, ipc::events::k_transcript_partial, payload);
}

std::expected<HudState, std::string> HeroTranscriptSink::deliver(const std::string& transcript) {
  // The host is asked for at delivery, not when the turn began, so a setup finished during the
  // turn counts. An empty callback reads as no host. The error text goes back to the session,
  // which shows it in the HUD.
  const auto host = connection_host_ ? connection_host_() : std::nullopt;
  if (!host) return std::unexpected(std::string(k_no_host_text));
  json::OrderedJson payload = json::OrderedJson::object();
  payload["transcript"] = transcript;
  ipc::emit_to_all(shell_, ipc::events::k_hero_turn, payload);
  // size() counts bytes: in UTF-8 the two letters "né" are logged as 3. The text itself stays out
  // of this log line.
  log::info(k_target, "hero turn handed to chat layer", {{"chars", transcript.size()}});
  return HudState::routed("Assistant", "assistant", "Sent to Kelu\u2026");
}

void ShellPracticeSink::deliver(const std::string& transcript) {
  log::info(k_target, "practice turn transcript delivered to tutorial", {{"chars", transcript.size()}});
  json::OrderedJson payload = json::OrderedJson::object();
  payload["transcript"] = transcript;
  ipc::emit_to_all(shell_, ipc::events::k_practice_transcript, payload);
}

std::expected<std::shared_ptr<VoiceSession>, std::string> start_voice_turn(shell::Shell& shell, AppState& state) {
  // Denied is the starting point, so a missing backend or a failed request blocks the turn. The
  // user is asked only while the permission is undecided.
  auto mic = platform::PermissionState::Denied;
  if (state.microphone_backend) {
    mic = state.microphone_backend->microphone_status();
    if (mic == platform::PermissionState::NotDetermined) {
      auto asked = state.microphone_backend->request_microphone_access();
      mic = asked ? *asked : platform::PermissionState::Denied;
    }
  }
  auto ui = std::make_shared<ShellVoiceUiSink>(shell);
  // A missing capture object takes this path too, even with the permission granted; the
  // dereference of state.audio_capture below relies on that.
  if (mic != platform::PermissionState::Granted || !state.audio_capture) {
    log::warn(k_hotkey_target, "hero turn blocked: microphone not granted", {{"mic", platform::to_string(mic)}});
    ui->apply_hud_state(HudState::error(std::string(k_mic_off_text), false));
    return std::unexpected(std::string(k_mic_off_text));
  }
  auto client = state.backend_client;
  auto sink = std::make_shared<HeroTranscriptSink>(shell, [client]() -> std::optional<std::string> {
    if (!client) return std::nullopt;
    return client->connection_host();
  });
  auto engines = speech_engines();
  auto session = std::make_shared<VoiceSession>(VoiceSessionKind::Hero, engines.transcriber, engines.detector, ui, sink);
  // The flag is read once, here: disarming practice during the turn does not redirect its
  // transcript.
  if (practice_armed()) session->set_practice(std::make_shared<ShellPracticeSink>(shell));
  if (auto started = session->start(*state.audio_capture); !started) {
    log::warn(k_target, "voice session start failed", {{"error", started.error()}});
    ui->apply_hud_state(HudState::error(started.error(), false));
    return std::unexpected(started.error());
  }
  return session;
}

std::expected<HeroToggle, std::string> toggle_hero_slot(shell::Shell& shell, AppState& state) {
  HeroToggle toggled;
  {
    // The lock spans the whole start, so two quick clicks cannot both find the slot empty and
    // start two turns. If the start fails, the slot stays empty and the next click tries again.
    auto slot = state.current_voice_turn.lock();
    if (slot.empty()) {
      auto session = start_voice_turn(shell, state);
      if (!session) return std::unexpected(session.error());
      slot.session() = std::move(*session);
      toggled.action = HeroToggle::Action::Started;
    } else if (slot.session()->kind() == VoiceSessionKind::Dictation) {
      toggled.action = HeroToggle::Action::Ignored;
    } else {
      toggled.action = HeroToggle::Action::Release;
      // The exchange empties the slot under the lock, so that a second click cannot take the same
      // turn again. The slow release is left to the caller, outside the lock.
      toggled.session = std::exchange(slot.session(), nullptr);
    }
  }
  if (toggled.action == HeroToggle::Action::Started) {
    log::info(k_hotkey_target, "composer mic: hero turn begun");
  } else if (toggled.action == HeroToggle::Action::Ignored) {
    log::info(k_hotkey_target, "composer mic ignored — another voice turn owns the recorder");
  }
  return toggled;
}

DeliveryOutcome finish_hero_turn(AppState& state, std::shared_ptr<VoiceSession> session) {
  const auto outcome = session->release(*state.audio_capture);
  // Dropped here, before the log line, so the live loop has ended too.
  session.reset();
  log::info(k_hotkey_target, "composer mic: hero turn finished", {{"outcome", outcome.describe()}});
  return outcome;
}

std::expected<bool, std::string> toggle_hero_turn(shell::Shell& shell, AppState& state) {
  auto toggled = toggle_hero_slot(shell, state);
  if (!toggled) return std::unexpected(toggled.error());
  if (toggled->action == HeroToggle::Action::Release) {
    (void)finish_hero_turn(state, std::move(toggled->session));
  }
  return toggled->action == HeroToggle::Action::Started;
}

}  // namespace tallowmere::app
