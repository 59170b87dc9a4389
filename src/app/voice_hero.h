// The hero turn: the voice turn whose transcript goes to the assistant chat
// (or to the tutorial while practice is armed), the sinks that connect a
// turn to the windows, and the composer button's command body.
#pragma once

#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "app/voice_session.h"
#include "transcription/local_transcriber.h"
#include "vad/silero_vad.h"

namespace tallowmere::shell {
class Shell;
}

namespace tallowmere::app {

class AppState;

// The process-wide speech engines, created on first use with the models in
// the application data folder (the transcriber starts warming up then).
struct SpeechEngines {
  std::shared_ptr<transcription::Transcriber> transcriber;
  std::shared_ptr<vad::VoiceActivityDetector> detector;
};
// The configuration the engines are made with: the application data folder,
// the model host setting (TALLOWMERE_MODEL_HOST) and, when set, the thread
// count of TALLOWMERE_WHISPER_THREADS in place of the processor rule.
transcription::EngineConfig speech_engine_config();
SpeechEngines speech_engines();
// Replaces the engines that later turns use (tests); empty engines go back
// to the process-wide ones at the next use.
void set_speech_engines(SpeechEngines engines);
// Lets go of every engine (turns still running keep theirs): the engines'
// downloads and warm-ups are stopped and joined before the process ends.
void release_speech_engines();

// The practice flag: set while the onboarding tutorial is armed.
bool practice_armed();
void set_practice_armed(bool armed);

// The application handle's VoiceUiSink: HUD state (shown or hidden, and
// "tallowmere://hud-state"), "tallowmere://transcript-partial" with {text},
// {level} or {warming}, and "tallowmere://turn-ended".
class ShellVoiceUiSink final : public VoiceUiSink {
 public:
  explicit ShellVoiceUiSink(shell::Shell& shell) : shell_(shell) {}
  void apply_hud_state(const HudState& state) override;
  void emit_partial_text(const std::string& text) override;
  void emit_level(float level) override;
  void emit_turn_ended(const TurnEnded& ended) override;
  void emit_warming(bool warming) override;

 private:
  shell::Shell& shell_;
};

// Hands a hero transcript to the chat layer of the UI ("tallowmere://hero-turn"),
// or fails with "Finish setting up Kelu to start delegating" while no
// assistant host is known.
class HeroTranscriptSink final : public TranscriptSink {
 public:
  HeroTranscriptSink(shell::Shell& shell, std::function<std::optional<std::string>()> connection_host)
      : shell_(shell), connection_host_(std::move(connection_host)) {}
  std::expected<HudState, std::string> deliver(const std::string& transcript) override;

 private:
  shell::Shell& shell_;
  std::function<std::optional<std::string>()> connection_host_;
};

// "tallowmere://practice-transcript" for the tutorial.
class ShellPracticeSink final : public PracticeSink {
 public:
  explicit ShellPracticeSink(shell::Shell& shell) : shell_(shell) {}
  void deliver(const std::string& transcript) override;

 private:
  shell::Shell& shell_;
};

// Checks the microphone, builds the sinks and a hero session and starts it.
// Error: the text shown in the HUD ("Microphone access is off — ...", or
// the capture's error).
std::expected<std::shared_ptr<VoiceSession>, std::string> start_voice_turn(shell::Shell& shell, AppState& state);

// What the composer button did to the voice-turn slot.
struct HeroToggle {
  enum class Action : std::uint8_t {
    Started,  // a hero turn began and holds the slot
    Ignored,  // a dictation owns the recorder
    Release,  // the running hero turn was taken out and must be released
  };
  Action action = Action::Ignored;
  std::shared_ptr<VoiceSession> session;  // Release: the turn taken out
};
// The composer button's short part, under the slot's lock: starts a hero
// turn, takes the running one out, or ignores the click. Error: the start's
// error text (shown in the HUD already).
std::expected<HeroToggle, std::string> toggle_hero_slot(shell::Shell& shell, AppState& state);
// Releases a hero turn taken out of the slot: blocks for up to the warm-up
// bound plus the final transcription's limit, so callers on the runtime's
// pool hand it to a thread of its own.
DeliveryOutcome finish_hero_turn(AppState& state, std::shared_ptr<VoiceSession> session);

// The composer button in one call: starts a hero turn (true), or releases
// the running hero turn and waits for it (false); ignores the click while a
// dictation owns the recorder (false).
std::expected<bool, std::string> toggle_hero_turn(shell::Shell& shell, AppState& state);

}  // namespace tallowmere::app
