#include "app/dictation_turn.h"

#include <atomic>
#include <chrono>
#include <cmath>

#include "app/app_state.h"
#include "app/hud_presenter.h"
#include "app/voice_hero.h"
#include "ipc/events.h"
#include "platform/permission.h"
#include "shell/shell.h"
#include "util/log.h"
#include "ipc/dispatcher.h"

namespace tallowmere::app {

namespace {

constexpr std::string_view k_target = "dictation";

void emit_partial(shell::Shell& shell, json::OrderedJson payload) {
  ipc::emit_to_all(shell, ipc::events::k_transcript_partial, payload);
}

constexpr auto k_hide_delay = std::chrono::milliseconds(2500);

// Moves on at every HUD transition of a dictation; a deferred hide fires
// only while it still holds the value it was scheduled with.
std::atomic<std::uint64_t>& dictation_hud_generation() {
  static std::atomic<std::uint64_t> generation{0};
  return generation;
}

// The overlay's half of a HUD transition. Shown for a dictation, the HUD
// takes clicks (the page offers buttons); hidden, it lets them through.
void move_overlay(shell::Shell& shell, bool shown) {
  auto state = shell.app_state();
  if (!state || !state->overlay_backend) return;
  auto& overlay = *state->overlay_backend;
  if (auto r = overlay.set_hud_click_through(!shown); !r) {
    log::debug(k_target, "hud click-through failed", {{"error", r.error().to_string()}});
  }
  if (shown) {
    if (auto r = shell.show_window(shell::k_hud_window); !r) log::debug(k_target, "hud show failed", {{"error", r.error()}});
  } else if (auto r = overlay.hide_hud_overlay(); !r) {
    log::debug(k_target, "hud hide failed", {{"error", r.error().to_string()}});
  }
}

// The HUD hides 2.5 s after a dictation's stop, unless it moved meanwhile.
void schedule_dictation_hud_hide(shell::Shell& shell) {
  const std::uint64_t generation = ++dictation_hud_generation();
  ipc::async_runtime().after(k_hide_delay, [&shell, generation] {
    if (dictation_hud_generation().load() != generation) return;
    shell.post([&shell, generation] {
      if (dictation_hud_generation().load() == generation) move_overlay(shell, false);
    });
  });
}

}  // namespace

void DictationUiSink::apply_hud_state(const HudState& state) {
  // The overlay follows the dictation; what it shows is the page's own.
  ++dictation_hud_generation();
  move_overlay(shell_, state.tag != HudState::Tag::Hidden);
}

void DictationUiSink::emit_partial_text(const std::string& text) {
  json::OrderedJson payload = json::OrderedJson::object();
  payload["text"] = text;
  emit_partial(shell_, std::move(payload));
}

void DictationUiSink::emit_level(float level) {
  json::OrderedJson payload = json::OrderedJson::object();
  if (std::isfinite(level)) {
    payload["level"] = level;
  } else {
    payload["level"] = nullptr;
  }
  emit_partial(shell_, std::move(payload));
}

void DictationUiSink::emit_warming(bool warming) {
  json::OrderedJson payload = json::OrderedJson::object();
  payload["warming"] = warming;
  emit_partial(shell_, std::move(payload));
}

std::expected<void, std::string> start_dictation(shell::Shell& shell, AppState& state) {
  auto& microphone = *state.microphone_backend;
  platform::PermissionState permission = microphone.microphone_status();
  if (permission == platform::PermissionState::NotDetermined) {
    auto requested = microphone.request_microphone_access();
    permission = requested ? *requested : platform::PermissionState::Denied;
  }
  if (permission != platform::PermissionState::Granted) return std::unexpected(std::string(k_microphone_off_text));

  auto engines = speech_engines();
  auto session = std::make_shared<VoiceSession>(VoiceSessionKind::Dictation, engines.transcriber, engines.detector,
                                                std::make_shared<DictationUiSink>(shell),
                                                std::make_shared<DictationTranscriptSink>());
  if (auto started = session->start(*state.audio_capture); !started) {
    log::warn(k_target, "dictation start failed", {{"error", started.error()}});
    app::apply_hud_state(shell, HudState::error(started.error(), false));
    return std::unexpected(started.error());
  }
  std::shared_ptr<VoiceSession> replaced;
  {
    auto slot = state.current_voice_turn.lock();
    replaced = std::exchange(slot.session(), std::move(session));
  }
  // Dropped outside the lock: dropping waits for its live loop to end.
  replaced.reset();
  return {};
}

json::OrderedJson stop_reply(const DictationRelease& release) {
  json::OrderedJson out = json::OrderedJson::object();
  out["text"] = release.result == DictationRelease::Result::Text ? release.text : std::string();
  switch (release.result) {
    case DictationRelease::Result::NoAudio: out["reason"] = "noAudioDetected"; break;
    case DictationRelease::Result::NoSpeech: out["reason"] = "noSpeechDetected"; break;
    case DictationRelease::Result::WarmupTimedOut: out["reason"] = "warmupTimedOut"; break;
    case DictationRelease::Result::Text:
    case DictationRelease::Result::Empty: break;
  }
  if (release.end) out["end"] = release.end->to_json();
  if (release.hold_ms) out["holdMs"] = *release.hold_ms;
  return out;
}

json::OrderedJson stop_dictation(shell::Shell& shell, AppState& state) {
  std::shared_ptr<VoiceSession> session;
  {
    auto slot = state.current_voice_turn.lock();
    session = std::exchange(slot.session(), nullptr);
  }
  if (!session) {
    DictationUiSink(shell).apply_hud_state(HudState::hidden());
    json::OrderedJson out = json::OrderedJson::object();
    out["text"] = "";
    return out;
  }
  const DictationRelease release = session->release_dictation(*state.audio_capture);
  session.reset();
  schedule_dictation_hud_hide(shell);
  return stop_reply(release);
}

}  // namespace tallowmere::app
