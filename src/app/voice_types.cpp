/*
 * Builds HUD states and turns states, turn reports and delivery outcomes into the names and JSON
 * handed onward. Each factory starts from a default state carrying just its tag and fills the
 * fields that tag uses; HudState::to_json picks the fields to write by the same tag. A delivery
 * becomes a report through default_report, and TurnEnded::to_json then names its outcome and
 * reason through the to_string overloads. Nothing here keeps state between calls.
 */
#include "app/voice_types.h"

#include <fmt/format.h>

namespace tallowmere::app {

HudState HudState::processing(std::string transcript) {
  HudState s = with(Tag::Processing);
  s.transcript = std::move(transcript);
  return s;
}

HudState HudState::routed(std::string recipient, std::string channel, std::string summary) {
  HudState s = with(Tag::Routed);
  s.recipient = std::move(recipient);
  s.channel = std::move(channel);
  s.summary = std::move(summary);
  return s;
}

HudState HudState::error(std::string message, bool brief) {
  HudState s = with(Tag::Error);
  s.message = std::move(message);
  s.brief = brief;
  return s;
}

// These strings are the "tag" values that to_json writes, so changing one changes what a reader of
// that JSON has to match.
std::string_view HudState::tag_name() const {
  switch (tag) {
    case Tag::Hidden: return "hidden";
    case Tag::Idle: return "idle";
    case Tag::Listening: return "listening";
    case Tag::Processing: return "processing";
    case Tag::Routed: return "routed";
    case Tag::Error: return "error";
    case Tag::DictationListening: return "dictationListening";
    case Tag::DictationCleaning: return "dictationCleaning";
    case Tag::DictationInserted: return "dictationInserted";
    case Tag::DictationCopied: return "dictationCopied";
  }
  // Only a value cast from outside the enumeration gets here.
  return "hidden";
}

json::OrderedJson HudState::to_json() const {
  json::OrderedJson j = json::OrderedJson::object();
  j["tag"] = tag_name();
  switch (tag) {
    case Tag::Processing: j["transcript"] = transcript; break;
    case Tag::Routed: {
      json::OrderedJson result = json::OrderedJson::object();
      result["recipient"] = recipient;
      result["channel"] = channel;
      result["summary"] = summary;
      j["result"] = std::move(result);
      break;
    }
    case Tag::Error:
      j["message"] = message;
      j["brief"] = brief;
      break;
    // The other tags carry no payload: listening() gives just {"tag": "listening"}. Text set on
    // such a state is left out here, though operator== still compares it.
    default: break;
  }
  return j;
}

std::string_view to_string(TurnOutcome outcome) {
  switch (outcome) {
    case TurnOutcome::Completed: return "completed";
    case TurnOutcome::Cancelled: return "cancelled";
    case TurnOutcome::Failed: return "failed";
    // Leaves the switch to share the final return, so a value cast from outside the enumeration
    // also reads "too_short".
    case TurnOutcome::TooShort: break;
  }
  return "too_short";
}

std::string_view to_string(TurnFailureReason reason) {
  switch (reason) {
    case TurnFailureReason::NoAudio: return "no_audio";
    case TurnFailureReason::NoSpeech: return "no_speech";
    case TurnFailureReason::TranscribeFailed: return "transcribe_failed";
    case TurnFailureReason::InsertBlocked: break;
  }
  return "insert_blocked";
}

json::OrderedJson TurnEnded::to_json() const {
  json::OrderedJson j = json::OrderedJson::object();
  j["outcome"] = to_string(outcome);
  // An unset optional leaves its key out instead of writing null; a completed turn with no hold
  // time gives just {"outcome": "completed"}.
  if (failure_reason) j["failureReason"] = to_string(*failure_reason);
  if (hold_ms) j["holdMs"] = *hold_ms;
  return j;
}

std::string DeliveryOutcome::describe() const {
  switch (kind) {
    // The strategy has a default value for the other kinds too, so it means something for Inserted
    // only.
    case Kind::Inserted: return fmt::format("Inserted({})", platform::to_string(strategy));
    case Kind::Copied: return "Copied";
    case Kind::RefusedSecure: return "RefusedSecure";
    case Kind::Sent: return "Sent";
    case Kind::Practice: return "Practice";
    case Kind::Empty: break;
  }
  return "Empty";
}

// The hold time stays unset because a delivery doesn't know it. Empty counts as cancelled, not
// failed, and so has no failure reason.
TurnEnded DeliveryOutcome::default_report() const {
  switch (kind) {
    case Kind::Inserted:
    case Kind::Copied:
    case Kind::Sent:
    case Kind::Practice: return {std::nullopt, TurnOutcome::Completed, std::nullopt};
    case Kind::RefusedSecure: return {std::nullopt, TurnOutcome::Failed, TurnFailureReason::InsertBlocked};
    case Kind::Empty: break;
  }
  return {std::nullopt, TurnOutcome::Cancelled, std::nullopt};
}

}  // namespace tallowmere::app
