// One voice turn (a hero turn or a dictation): start, the capture listener,
// the live partial transcripts, the release with its warm-up wait, the final
// transcription with its time limit, delivery and the one report of the
// turn's outcome.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <stop_token>
#include <string>
#include <thread>
#include <vector>

#include "app/voice_types.h"
#include "platform/audio.h"
#include "transcription/transcriber.h"
#include "util/clock.h"
#include "vad/voice_activity_detector.h"

namespace tallowmere::app {

enum class VoiceSessionKind : std::uint8_t { Hero = 0, Dictation = 1 };

inline constexpr std::size_t k_max_turn_samples = 320000;   // 20 s at 16 kHz
inline constexpr std::size_t k_min_live_samples = 8000;     // half a second
inline constexpr std::size_t k_live_window_samples = 128000;  // 8 s
inline constexpr float k_silent_peak = 0.02f;

// Audio, levels and live transcript of a turn; shared by the session, the
// capture listener (audio thread) and the live loop thread.
class VoiceCaptureState {
 public:
  // The listener's work on one chunk: keeps the last 320000 samples,
  // answers the chunk's level (0 … 1) and raises the turn's peak.
  float add_chunk(std::span<const std::int16_t> samples);

  std::vector<float> snapshot_samples() const;
  std::string latest_partial_transcript() const;
  void set_latest_partial(std::string text);
  float peak_level() const;
  bool capture_is_silent() const { return peak_level() < k_silent_peak; }

  std::atomic<bool> capturing{false};
  std::atomic<bool> speech_seen{false};

 private:
  mutable std::mutex samples_mutex_;
  // The turn's audio is samples_[start_ ..]; the dropped head is erased in
  // bulk once it is as long as the cap, so a full buffer costs no move per
  // chunk.
  std::vector<float> samples_;
  std::size_t start_ = 0;
  mutable std::mutex partial_mutex_;
  std::string latest_partial_;
  mutable std::mutex peak_mutex_;
  float peak_level_ = 0.0f;
};

// The level of a chunk: rms in dBFS mapped so that −50 dBFS and quieter
// read 0 and full scale reads 1; 0 for an empty chunk.
float chunk_level(std::span<const std::int16_t> samples);

// The process-wide slot of the stop flag of the session that started last;
// the Escape handler sets the flag it finds there.
class StopFlagSlot {
 public:
  void put(std::shared_ptr<std::atomic<bool>> flag);
  std::shared_ptr<std::atomic<bool>> get() const;

 private:
  mutable std::mutex mutex_;
  std::shared_ptr<std::atomic<bool>> flag_;
};
StopFlagSlot& live_transcribe_stop_slot();

// The dictation target: the focused field's class (1 = secure) and the
// insertion of text into it.
struct DictationTarget {
  std::function<platform::FieldClass()> focused_field;
  std::function<std::expected<platform::InsertStrategy, std::string>(const std::string&)> insert_text;
};

// What a dictation's release hands back to the page: the transcript, or why
// there is none; the turn's end when it reported one; the hold.
struct DictationRelease {
  enum class Result : std::uint8_t { Text, Empty, NoAudio, NoSpeech, WarmupTimedOut };
  Result result = Result::Empty;
  std::string text;  // Text only
  std::optional<TurnEnded> end;
  std::optional<std::uint64_t> hold_ms;
  bool operator==(const DictationRelease&) const = default;
};

struct VoiceSessionOptions {
  // Times every wait, the live loop's pauses and the hold (system clock
  // when null).
  std::shared_ptr<Clock> clock;
  // Without live transcripts no live thread is started (tests of the
  // release, whose clock a live loop would move).
  bool live_transcripts = true;
};

class LiveLoopWake;  // wakes the live loop's pauses when the turn ends
class LiveUiGate;    // the live loop's way to the UI, closed at the release

class VoiceSession {
 public:
  // Nothing runs until start().
  VoiceSession(VoiceSessionKind kind, std::shared_ptr<transcription::Transcriber> transcriber,
               std::shared_ptr<vad::VoiceActivityDetector> detector, std::shared_ptr<VoiceUiSink> ui,
               std::shared_ptr<TranscriptSink> sink, VoiceSessionOptions options = {});
  // Dropping a session clears `capturing`, gives up a running live pass and
  // waits for the live loop to end. It neither stops the microphone nor
  // reports the turn.
  ~VoiceSession();
  VoiceSession(const VoiceSession&) = delete;
  VoiceSession& operator=(const VoiceSession&) = delete;

  VoiceSessionKind kind() const { return kind_; }
  void set_practice(std::shared_ptr<PracticeSink> practice) { practice_ = std::move(practice); }
  bool has_practice() const { return practice_ != nullptr; }
  const std::shared_ptr<VoiceCaptureState>& capture() const { return capture_; }
  const std::shared_ptr<std::atomic<bool>>& stop_flag() const { return stop_; }
  bool warming() const { return warming_->load(); }
  bool started() const { return started_; }
  bool ended() const { return ended_.load(); }

  // Starts the microphone and the live loop; an already started session
  // succeeds at once. Error: the capture error's display text.
  std::expected<void, std::string> start(platform::AudioCapture& capture);

  // The listener handed to the capture (shares the capture state and the UI).
  platform::AudioListener capture_level_listener() const;

  // Ends the turn: stops the microphone, checks the capture, waits for the
  // engines, transcribes, delivers and reports the outcome exactly once.
  // Blocks for up to the warm-up bound plus the transcription limit.
  DeliveryOutcome release(platform::AudioCapture& capture, const DictationTarget& target = {});

  // Ends a dictation: stops the microphone, waits for warming engines and
  // transcribes, then hands the transcript back instead of delivering it.
  // Nothing is reported through the UI sink but HUD transitions and the
  // warm-up indicator.
  DictationRelease release_dictation(platform::AudioCapture& capture);

  // The speech check of the whole capture (false when not asked).
  bool capture_lacks_speech(bool asked);
  // The final transcript from the WAV file, within max(20 s, seconds ÷ 0.85
  // + 5 s).
  enum class FinalError : std::uint8_t { NoSpeech, Failed };
  std::expected<std::string, FinalError> final_transcribe(const std::optional<std::filesystem::path>& wav);
  // Reports the turn once (hold time and short-hold reclassification added).
  void end_turn_once(TurnEnded ended);
  DeliveryOutcome fail_turn(TurnFailureReason reason);
  DeliveryOutcome fail_turn_with_message(TurnFailureReason reason, const std::string& message);

  enum class WarmupWait : std::uint8_t { Ready, Cancelled, TimedOut };
  WarmupWait warm_up_wait();

 private:
  bool engines_settled();
  void clear_warming();
  // Ends the live loop without waiting for it: its pass is given up and its
  // way to the UI closed (the shell behind the sink may go away once the
  // turn is over). The thread is joined when the session is dropped.
  void stop_live_loop();

  VoiceSessionKind kind_;
  std::shared_ptr<transcription::Transcriber> transcriber_;
  std::shared_ptr<vad::VoiceActivityDetector> detector_;
  std::shared_ptr<VoiceUiSink> ui_;
  std::shared_ptr<TranscriptSink> sink_;
  std::shared_ptr<PracticeSink> practice_;
  std::shared_ptr<Clock> clock_;
  bool live_transcripts_;
  std::shared_ptr<VoiceCaptureState> capture_;
  std::shared_ptr<std::atomic<bool>> stop_;
  std::shared_ptr<std::atomic<bool>> warming_;
  std::shared_ptr<LiveLoopWake> live_wake_;
  std::shared_ptr<LiveUiGate> live_ui_;
  std::jthread live_thread_;
  std::optional<Clock::Instant> press_instant_;
  bool started_ = false;
  std::atomic<bool> ended_{false};
};

// The time limit of a final transcription for `seconds` of audio.
std::chrono::nanoseconds final_transcribe_limit(double seconds);
// failed + no_audio/no_speech under 500 ms becomes too_short (no reason).
TurnEnded reclassify_short_hold(TurnEnded ended, std::chrono::nanoseconds elapsed);

}  // namespace tallowmere::app
