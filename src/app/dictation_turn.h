// The dictation turn of the HUD page: start_dictation opens a voice session
// of the dictation kind; stop_dictation takes whatever session the voice-turn
// slot holds and hands its transcript back to the page, which cleans and
// inserts it itself. A dictation reports live partials but no turn end and
// no HUD state of its own: the page draws the dictation.
#pragma once

#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <string>

#include "app/voice_session.h"
#include "util/json.h"

namespace tallowmere::shell {
class Shell;
}

namespace tallowmere::app {

class AppState;

inline constexpr std::string_view k_microphone_off_text =
    "Microphone access is off \u2014 turn it on in Windows Settings \u25b8 Privacy & security \u25b8 Microphone";

// Partials, levels and warm-up as "tallowmere://transcript-partial"; HUD
// states only move the overlay (shown or hidden), announced by nobody.
class DictationUiSink final : public VoiceUiSink {
 public:
  explicit DictationUiSink(shell::Shell& shell) : shell_(shell) {}
  void apply_hud_state(const HudState& state) override;
  void emit_partial_text(const std::string& text) override;
  void emit_level(float level) override;
  void emit_turn_ended(const TurnEnded&) override {}
  void emit_warming(bool warming) override;

 private:
  shell::Shell& shell_;
};

// A dictation's transcript goes back to the page, never to the chat.
class DictationTranscriptSink final : public TranscriptSink {
 public:
  std::expected<HudState, std::string> deliver(const std::string&) override {
    return std::unexpected(std::string("dictation turns do not route to chat"));
  }
};

// Starts a dictation and puts it into the voice-turn slot (dropping a
// session left there only once the new one runs). Errors: the microphone
// refusal, or the capture's start error (the HUD then shows it).
std::expected<void, std::string> start_dictation(shell::Shell& shell, AppState& state);

// {"text", "reason"?, "end"?, "holdMs"?} of a release.
json::OrderedJson stop_reply(const DictationRelease& release);

// Takes the slot's session (a hero turn too) and releases it as a
// dictation; without one the HUD hides at once and the reply is
// {"text": ""}. Blocks for the warm-up wait and the final transcription.
json::OrderedJson stop_dictation(shell::Shell& shell, AppState& state);

}  // namespace tallowmere::app
