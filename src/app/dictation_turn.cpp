/*
 * Runs a dictation from the permission check to the reply for the page. start_dictation starts a
 * session on the audio capture and then stores it in the voice-turn slot; stop_dictation takes it
 * out, releases it and turns the result into JSON. In between, the session reports through
 * DictationUiSink, whose partial texts, levels and warm-up flags share one event and differ only
 * in their key.
 */
#include "app/dictation_turn.h"

#include <cmath>

#include "app/app_state.h"
#include "app/hud.h"
#include "app/voice_hero.h"
#include "ipc/events.h"
#include "platform/permission.h"
#include "shell/shell.h"
#include "util/log.h"

namespace tallowmere::app {

namespace {

constexpr std::string_view k_target = "dictation";

void emit_partial(shell::Shell& shell, json::OrderedJson payload) {
  ipc::emit_to_all(shell, ipc::events::k_transcript_partial, payload);
}

}  // namespace

void DictationUiSink::apply_hud_state(const HudState& state) {
  // The overlay follows the dictation; what it shows is the page's own.
  hud_mode_transition(shell_, state);
}

void DictationUiSink::emit_partial_text(const std::string& text) {
  json::OrderedJson payload = json::OrderedJson::object();
  payload["text"] = text;
  emit_partial(shell_, std::move(payload));
}

void DictationUiSink::emit_level(float level) {
  json::OrderedJson payload = json::OrderedJson::object();
  // JSON has no number for NaN or infinity, so such a level is sent as an explicit null.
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
  // Only an undecided permission triggers a request, and a request that fails counts as a denial.
  // An earlier refusal goes straight to the error below.
  if (permission == platform::PermissionState::NotDetermined) {
    auto requested = microphone.request_microphone_access();
    permission = requested ? *requested : platform::PermissionState::Denied;
  }
  if (permission != platform::PermissionState::Granted) return std::unexpected(std::string(k_microphone_off_text));

  auto engines = speech_engines();
  auto session = std::make_shared<VoiceSession>(VoiceSessionKind::Dictation, engines.transcriber, engines.detector,
                                                std::make_shared<DictationUiSink>(shell),
                                                std::make_shared<DictationTranscriptSink>());
  // The session must start before it enters the slot: a failed start returns here with the slot
  // untouched, so stop_dictation never finds a session that did not run.
  if (auto started = session->start(*state.audio_capture); !started) {
    log::warn(k_target, "dictation start failed", {{"error", started.error()}});
    const HudState error = HudState::error(started.error(), false);
    // The overlay move alone announces nothing, so the error state is also emitted for the pages.
    hud_mode_transition(shell, error);
    emit_hud_state(shell, error);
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

// A release without speech, held for 300 ms and with no end set, gives {"text": "", "reason":
// "noSpeechDetected", "holdMs": 300}. An Empty result also has empty text but carries no reason,
// and text is present in every reply.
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
    // Taking the session out under the lock makes this caller the one that releases it; a second
    // stop finds the slot empty. The blocking release then runs without holding up others waiting
    // for the slot.
    session = std::exchange(slot.session(), nullptr);
  }
  if (!session) {
    hud_mode_transition(shell, HudState::hidden());
    json::OrderedJson out = json::OrderedJson::object();
    out["text"] = "";
    return out;
  }
  const DictationRelease release = session->release_dictation(*state.audio_capture);
  session.reset();
  schedule_hud_hide(shell, ++hud_generation());
  return stop_reply(release);
}

}  // namespace tallowmere::app
