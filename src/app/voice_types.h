// The vocabulary of a voice turn: HUD states it shows, how it ends, and the
// interfaces through which it reaches the user interface and its receiver.
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include "platform/text.h"
#include "util/json.h"

namespace tallowmere::app {

// The HUD overlay's state, written as JSON with the tag key "tag".
struct HudState {
  enum class Tag : std::uint8_t {
    Hidden, Idle, Listening, Processing, Routed, Error,
    DictationListening, DictationCleaning, DictationInserted, DictationCopied,
  };
  Tag tag = Tag::Hidden;
  std::string transcript;                        // processing
  std::string recipient, channel, summary;       // routed
  std::string message;                           // error
  bool brief = false;                            // error

  static HudState hidden() { return {}; }
  static HudState listening() { return with(Tag::Listening); }
  static HudState processing(std::string transcript);
  static HudState routed(std::string recipient, std::string channel, std::string summary);
  static HudState error(std::string message, bool brief);
  static HudState dictation_listening() { return with(Tag::DictationListening); }
  static HudState dictation_cleaning() { return with(Tag::DictationCleaning); }
  static HudState dictation_inserted() { return with(Tag::DictationInserted); }
  static HudState dictation_copied() { return with(Tag::DictationCopied); }

  std::string_view tag_name() const;  // "hidden", "dictationListening", ...
  json::OrderedJson to_json() const;
  bool operator==(const HudState&) const = default;

 private:
  static HudState with(Tag tag) {
    HudState s;
    s.tag = tag;
    return s;
  }
};

enum class TurnOutcome : std::uint8_t { Completed = 0, Cancelled = 1, Failed = 2, TooShort = 3 };
enum class TurnFailureReason : std::uint8_t { NoAudio = 0, NoSpeech = 1, TranscribeFailed = 2, InsertBlocked = 3 };
std::string_view to_string(TurnOutcome outcome);        // "completed", "too_short", ...
std::string_view to_string(TurnFailureReason reason);   // "no_audio", ...

// The one report of a finished turn ("tallowmere://turn-ended").
struct TurnEnded {
  std::optional<std::uint64_t> hold_ms;
  TurnOutcome outcome = TurnOutcome::Completed;
  std::optional<TurnFailureReason> failure_reason;

  // {"outcome", "failureReason" (when set), "holdMs" (when known)}.
  json::OrderedJson to_json() const;
  bool operator==(const TurnEnded&) const = default;
};

// What a release delivered.
struct DeliveryOutcome {
  enum class Kind : std::uint8_t { Inserted = 0, Copied = 1, RefusedSecure = 2, Sent = 3, Practice = 4, Empty = 5 };
  Kind kind = Kind::Empty;
  platform::InsertStrategy strategy = platform::InsertStrategy::ValuePattern;  // Inserted
  std::string transcript;                                                     // Sent, Practice

  static DeliveryOutcome empty() { return {}; }
  std::string describe() const;  // "Sent", "Inserted(sendInput)", ... for logs
  // completed / failed with insert_blocked / cancelled.
  TurnEnded default_report() const;
  bool operator==(const DeliveryOutcome&) const = default;
};

// How a turn drives the HUD and the web UI. Called from the starting or
// releasing thread, the audio thread (emit_level) and the live loop.
class VoiceUiSink {
 public:
  virtual ~VoiceUiSink() = default;
  virtual void apply_hud_state(const HudState& state) = 0;
  virtual void emit_partial_text(const std::string& text) = 0;
  virtual void emit_level(float level) = 0;
  virtual void emit_turn_ended(const TurnEnded& ended) = 0;
  virtual void emit_warming(bool warming) = 0;
};

// Where a finished transcript goes: a HUD state to show, or an error text.
class TranscriptSink {
 public:
  virtual ~TranscriptSink() = default;
  virtual std::expected<HudState, std::string> deliver(const std::string& transcript) = 0;
};

// The onboarding tutorial's receiver.
class PracticeSink {
 public:
  virtual ~PracticeSink() = default;
  virtual void deliver(const std::string& transcript) = 0;
};

}  // namespace tallowmere::app
