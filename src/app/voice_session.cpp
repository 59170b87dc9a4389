/*
 * Runs one voice turn from the press to the delivered text. start() opens the recording, whose
 * callback fills a shared VoiceCaptureState, and starts a live thread that transcribes the latest
 * audio for partial texts. release() or release_dictation() then cuts the live thread off from the
 * UI, closes the recording, waits for the engines, transcribes the whole file on a separate worker
 * under a time limit and hands the text on. The stop flag is looked at between steps, so a cancel
 * takes effect at the next check. The end of a turn is reported at most once, guarded by ended_.
 */
#include "app/voice_session.h"

#include <algorithm>
#include <cmath>
#include <condition_variable>
#include <system_error>
#include <thread>

#include <fmt/format.h>

#include "platform/audio_wav.h"
#include "transcription/non_speech_filter.h"
#include "util/background.h"
#include "util/log.h"
#include "util/runtime.h"

namespace tallowmere::app {
namespace {

// A final transcription that its release gave up on runs to its end (a pass
// cannot be stopped half-way). Its thread belongs here, not to the session:
// dropping a session never waits for it, finished ones are joined as new ones
// start, and whatever still runs is joined when the process ends instead of
// running on into the teardown of the engine's libraries.
util::BackgroundThreads& final_transcriptions() {
  static util::BackgroundThreads threads;
  return threads;
}

using namespace std::chrono_literals;

constexpr std::string_view k_target = "voice";
// The first pass waits 600 ms, so a turn shorter than that gets no live pass. Later passes start
// 750 ms after the previous one ended, not on a fixed beat.
constexpr auto k_live_first_delay = 600ms;
constexpr auto k_live_period = 750ms;
constexpr auto k_live_warming_period = 250ms;
constexpr auto k_warm_up_bound = 120s;
constexpr auto k_warm_up_poll = 150ms;
constexpr auto k_final_poll = 20ms;

constexpr std::string_view k_no_audio_text = "No audio detected — check your microphone";
constexpr std::string_view k_no_speech_text = "No audible speech detected – please try again";
constexpr std::string_view k_warming_text = "Still warming up — please try again in a minute";
constexpr std::string_view k_transcribe_failed_text = "Couldn't transcribe — please try again";

std::string_view wait_name(VoiceSession::WarmupWait w) {
  switch (w) {
    case VoiceSession::WarmupWait::Ready: return "Ready";
    case VoiceSession::WarmupWait::Cancelled: return "Cancelled";
    case VoiceSession::WarmupWait::TimedOut: break;
  }
  return "TimedOut";
}

std::string format_duration(std::chrono::nanoseconds d) {
  const auto whole = std::chrono::duration_cast<std::chrono::seconds>(d);
  const auto frac = (d - whole).count();
  if (frac == 0) return fmt::format("{}s", whole.count());
  // Padding to nine digits keeps the fraction's place value: 1.05 s leaves 50000000 ns, which
  // becomes "050000000", loses its trailing zeros and prints as "1.05s". Without the padding it
  // would print as "1.5s".
  std::string digits = fmt::format("{:09d}", frac);
  while (!digits.empty() && digits.back() == '0') digits.pop_back();
  return fmt::format("{}.{}s", whole.count(), digits);
}

}  // namespace

// Stops the live loop's pauses early once the turn ends, so that the
// release does not wait out a whole period before the loop is gone.
class LiveLoopWake {
 public:
  void stop() {
    {
      // The flag is set under the mutex so that a pause which has just tested it and is about to
      // wait cannot miss the notification. It is never cleared; start() makes a new object for
      // each live loop.
      std::lock_guard lock(mutex_);
      stopped_ = true;
    }
    changed_.notify_all();
  }
  // A pause of `d` on `clock`. Only a real clock's pause can be cut short:
  // a virtual clock's pause just moves its time.
  void pause(Clock& clock, std::chrono::milliseconds d) {
    if (dynamic_cast<SystemClock*>(&clock) == nullptr) {
      clock.sleep_for(d);
      return;
    }
    std::unique_lock lock(mutex_);
    // The predicate guards against spurious wake-ups and returns at once when stop() came first.
    // From then on no pause waits, so the loop needs another reason to end: stop_live_loop()
    // clears `capturing` before it calls stop().
    changed_.wait_for(lock, d, [this] { return stopped_; });
  }

 private:
  std::mutex mutex_;
  std::condition_variable changed_;
  bool stopped_ = false;
};

// The live loop's way to the UI. The release closes it, and from then on
// nothing the loop still does reaches the windows: a pass the release gave
// up may still be returning, and the shell behind the sink may be gone
// once the turn is over.
class LiveUiGate {
 public:
  explicit LiveUiGate(std::shared_ptr<VoiceUiSink> ui) : ui_(std::move(ui)) {}
  template <class F>
  void with_ui(F&& use) {
    // The lock is held during the call, so close() waits for a call in progress and none can
    // follow it. The callback must therefore not call close() itself, or the thread would lock the
    // mutex twice.
    std::lock_guard lock(mutex_);
    if (ui_) use(*ui_);
  }
  void close() {
    std::lock_guard lock(mutex_);
    ui_.reset();
  }

 private:
  std::mutex mutex_;
  std::shared_ptr<VoiceUiSink> ui_;
};

namespace {

// Holds shared copies of all it uses and no pointer to the session, so the thread's data stays
// valid while the session is being destroyed.
struct LiveLoop {
  std::shared_ptr<VoiceCaptureState> capture;
  std::shared_ptr<transcription::Transcriber> transcriber;
  std::shared_ptr<vad::VoiceActivityDetector> detector;
  std::shared_ptr<std::atomic<bool>> warming;
  std::shared_ptr<LiveUiGate> ui;
  std::shared_ptr<Clock> clock;
  std::shared_ptr<LiveLoopWake> wake;

  void run(const std::stop_token& stop) {
    set_thread_name("tallowmere-live-transcribe");
    wake->pause(*clock, k_live_first_delay);
    if (!capture->capturing.load()) return;
    while (capture->capturing.load() && !stop.stop_requested()) {
      if (!(transcriber->is_settled() && detector->is_settled())) {
        wake->pause(*clock, k_live_warming_period);
        continue;
      }
      ui->with_ui([&](VoiceUiSink& sink) {
        // The flag is cleared inside the gate, so that clearing it and telling the UI go together.
        // Once the gate is closed the flag keeps its value, and the release still sees it and can
        // send the event itself.
        if (warming->exchange(false)) sink.emit_warming(false);
      });
      auto snapshot = capture->snapshot_samples();
      if (snapshot.size() < k_min_live_samples) {
        wake->pause(*clock, k_live_period);
        continue;
      }
      std::span<const float> window(snapshot);
      // Only the newest samples are transcribed, which bounds the work of one pass however long
      // the turn gets.
      if (window.size() > k_live_window_samples) window = window.last(k_live_window_samples);
      if (!capture->capture_is_silent() && detector->contains_speech(window)) {
        capture->speech_seen.store(true);
        // Given up when the turn is released: the final transcription
        // starts at once instead of after the rest of this pass.
        if (auto text = transcriber->transcribe_until(window, stop)) {
          auto filtered = transcription::non_speech_filter(*text);
          if (!filtered.empty()) {
            ui->with_ui([&](VoiceUiSink& sink) {
              // Also stored inside the gate: once the release has closed it, the partial text
              // given to the HUD can no longer change.
              capture->set_latest_partial(filtered);
              sink.emit_partial_text(filtered);
            });
          }
        }
      }
      wake->pause(*clock, k_live_period);
    }
  }
};

// The one-shot channel between the final transcription's worker and the
// waiting release.
struct FinalChannel {
  // The channel is held by shared pointer on both sides, so a worker that outlives the waiting
  // release still writes into live memory. `worker_gone` without a `result` means that the worker
  // threw.
  std::mutex mutex;
  std::condition_variable arrived;
  std::optional<std::expected<std::string, std::string>> result;
  bool worker_gone = false;
};

}  // namespace

float chunk_level(std::span<const std::int16_t> samples) {
  if (samples.empty()) return 0.0f;
  double sum = 0.0;
  for (std::int16_t s : samples) {
    const double v = static_cast<double>(static_cast<float>(s) / 32767.0f);
    sum += v * v;
  }
  const auto rms = static_cast<float>(std::sqrt(sum / static_cast<double>(samples.size())));
  // Maps -50 dB to 0 and full scale to 1. An rms of 0.1 is -20 dB, so (-20 + 50) / 50 = 0.6. Pure
  // silence is raised to 0.000001, since log10(0) is minus infinity; that gives -120 dB and -1.4,
  // which the clamp lifts to 0.
  const float level = (20.0f * std::log10(std::max(rms, 0.000001f)) + 50.0f) / 50.0f;
  return std::clamp(level, 0.0f, 1.0f);
}

float VoiceCaptureState::add_chunk(std::span<const std::int16_t> samples) {
  {
    std::lock_guard lock(samples_mutex_);
    for (std::int16_t s : samples) samples_.push_back(static_cast<float>(s) / 32767.0f);
    // Old samples are at first only skipped by moving start_, and erased once at least
    // k_max_turn_samples of them have piled up. With a limit of 10, the buffer grows to 20 before
    // the 10 oldest go, so the costly move of the rest happens about once per 10 new samples and
    // not on each chunk.
    if (samples_.size() - start_ > k_max_turn_samples) start_ = samples_.size() - k_max_turn_samples;
    if (start_ >= k_max_turn_samples) {
      samples_.erase(samples_.begin(), samples_.begin() + static_cast<std::ptrdiff_t>(start_));
      start_ = 0;
    }
  }
  const float level = chunk_level(samples);
  {
    std::lock_guard lock(peak_mutex_);
    if (level > peak_level_) peak_level_ = level;
  }
  return level;
}

std::vector<float> VoiceCaptureState::snapshot_samples() const {
  // Copies the retained part, so that the slow detector and engine work on the copy while the
  // recording goes on adding chunks.
  std::lock_guard lock(samples_mutex_);
  return {samples_.begin() + static_cast<std::ptrdiff_t>(start_), samples_.end()};
}

std::string VoiceCaptureState::latest_partial_transcript() const {
  std::lock_guard lock(partial_mutex_);
  return latest_partial_;
}

void VoiceCaptureState::set_latest_partial(std::string text) {
  std::lock_guard lock(partial_mutex_);
  latest_partial_ = std::move(text);
}

float VoiceCaptureState::peak_level() const {
  std::lock_guard lock(peak_mutex_);
  return peak_level_;
}

void StopFlagSlot::put(std::shared_ptr<std::atomic<bool>> flag) {
  std::lock_guard lock(mutex_);
  flag_ = std::move(flag);
}

std::shared_ptr<std::atomic<bool>> StopFlagSlot::get() const {
  // The caller gets shared ownership, so the flag can still be set after its session is gone.
  std::lock_guard lock(mutex_);
  return flag_;
}

StopFlagSlot& live_transcribe_stop_slot() {
  static StopFlagSlot slot;
  return slot;
}

std::chrono::nanoseconds final_transcribe_limit(double seconds) {
  constexpr std::chrono::nanoseconds k_floor = 20s;
  // Written as !(seconds > 0.0) so that NaN, for which that comparison is false, also ends at the
  // floor.
  if (!(seconds > 0.0) || !std::isfinite(seconds)) return k_floor;
  // 17 s of audio gives 17 / 0.85 + 5 = 25 s. Up to 12.75 s of audio the formula yields 20 s or
  // less and the floor applies.
  const double t = seconds / 0.85 + 5.0;
  if (t <= 20.0) return k_floor;
  return std::chrono::nanoseconds(static_cast<std::int64_t>(std::llround(t * 1e9)));
}

TurnEnded reclassify_short_hold(TurnEnded ended, std::chrono::nanoseconds elapsed) {
  const bool gave_up_early =
      ended.outcome == TurnOutcome::Failed &&
      (ended.failure_reason == TurnFailureReason::NoAudio || ended.failure_reason == TurnFailureReason::NoSpeech);
  // A silent press of 300 ms thus becomes TooShort with no failure reason, while at exactly 500 ms
  // the failure stands. Other failures and outcomes pass through unchanged.
  if (gave_up_early && elapsed < 500ms) return {ended.hold_ms, TurnOutcome::TooShort, std::nullopt};
  return ended;
}

VoiceSession::VoiceSession(VoiceSessionKind kind, std::shared_ptr<transcription::Transcriber> transcriber,
                           std::shared_ptr<vad::VoiceActivityDetector> detector, std::shared_ptr<VoiceUiSink> ui,
                           std::shared_ptr<TranscriptSink> sink, VoiceSessionOptions options)
    : kind_(kind), transcriber_(std::move(transcriber)), detector_(std::move(detector)), ui_(std::move(ui)),
      sink_(std::move(sink)), clock_(options.clock ? std::move(options.clock) : system_clock()),
      live_transcripts_(options.live_transcripts),
      capture_(std::make_shared<VoiceCaptureState>()), stop_(std::make_shared<std::atomic<bool>>(false)),
      warming_(std::make_shared<std::atomic<bool>>(false)) {}

VoiceSession::~VoiceSession() {
  stop_live_loop();
  if (!live_thread_.joinable()) return;
  // A thread cannot join itself: join() would throw, and an exception leaving a destructor ends
  // the program.
  if (live_thread_.get_id() == std::this_thread::get_id()) {
    // Dropped by its own loop, which ends right after: joined at the
    // program's end.
    util::join_later(std::move(live_thread_));
    return;
  }
  // A pass given up ends within a step of the engine; the loop holds the
  // session's engines and must not outlive it into the process's exit.
  live_thread_.join();
}

void VoiceSession::stop_live_loop() {
  // The order matters. `capturing` falls first, so that the woken loop sees it; the gate closes
  // before the engine is asked to stop, so that no late partial slips out; the wake comes last and
  // ends a pause at once. The null checks cover a session without a live loop, for which
  // request_stop() does nothing. This runs in the release and again in the destructor.
  capture_->capturing.store(false);
  if (live_ui_) live_ui_->close();
  live_thread_.request_stop();
  if (live_wake_) live_wake_->stop();
}

bool VoiceSession::engines_settled() {
  const bool transcriber_settled = transcriber_->is_settled();
  const bool detector_settled = detector_->is_settled();
  return transcriber_settled && detector_settled;
}

void VoiceSession::clear_warming() {
  // The exchange lets just one side send the event when the live loop and the release both find
  // the engines ready.
  if (warming_->exchange(false)) ui_->emit_warming(false);
}

platform::AudioListener VoiceSession::capture_level_listener() const {
  // Captures shared copies and not the session, so that a late chunk does not touch a destroyed
  // object.
  return [capture = capture_, ui = ui_](platform::AudioChunk chunk) {
    const float level = capture->add_chunk(chunk.samples);
    ui->emit_level(level);
  };
}

std::expected<void, std::string> VoiceSession::start(platform::AudioCapture& capture) {
  if (started_) return {};
  stop_->store(false);
  transcriber_->start_warm_up();
  detector_->ensure_loaded();
  const bool settled = engines_settled();
  // Set before the live thread exists, as that thread may clear it as soon as the engines are
  // ready.
  warming_->store(!settled);
  if (!settled) log::info(k_target, "voice start: engines still warming — capturing now, transcribing once ready");
  ui_->apply_hud_state(kind_ == VoiceSessionKind::Dictation ? HudState::dictation_listening() : HudState::listening());
  ui_->emit_warming(!settled);
  if (auto started = capture.start_recording(capture_level_listener()); !started) {
    return std::unexpected(started.error().to_string());
  }
  // Only a session that runs takes Escape's stop flag: a start refused
  // because another turn holds the microphone must leave that turn
  // cancellable.
  live_transcribe_stop_slot().put(stop_);
  // Must be true before the live thread runs: on a virtual clock the first pause returns at once,
  // and the loop would take the turn for finished.
  capture_->capturing.store(true);
  if (live_transcripts_) try {
    live_wake_ = std::make_shared<LiveLoopWake>();
    live_ui_ = std::make_shared<LiveUiGate>(ui_);
    live_thread_ = std::jthread(
        [loop = LiveLoop{capture_, transcriber_, detector_, warming_, live_ui_, clock_, live_wake_}](
            const std::stop_token& stop) mutable { loop.run(stop); });
  } catch (const std::system_error& e) {
    // The turn goes on without partial texts; the final transcription does not depend on this
    // thread.
    log::warn(k_target, "live transcription thread could not be started", {{"error", e.what()}});
  }
  started_ = true;
  press_instant_ = clock_->instant();
  return {};
}

VoiceSession::WarmupWait VoiceSession::warm_up_wait() {
  if (engines_settled()) {
    clear_warming();
    return WarmupWait::Ready;
  }
  log::info(k_target, "voice release: engines still warming — holding the captured audio until ready");
  warming_->store(true);
  ui_->emit_warming(true);
  ui_->apply_hud_state(kind_ == VoiceSessionKind::Dictation
                           ? HudState::dictation_cleaning()
                           : HudState::processing(capture_->latest_partial_transcript()));
  const auto start = clock_->instant();
  const auto deadline = start + k_warm_up_bound;
  WarmupWait result;
  while (true) {
    // The stop flag is tested before the engines, so a cancel wins over engines that became ready
    // in the same interval. Readiness in turn wins over a deadline reached at the same look.
    if (stop_->load()) {
      result = WarmupWait::Cancelled;
      break;
    }
    if (engines_settled()) {
      result = WarmupWait::Ready;
      break;
    }
    if (clock_->instant() >= deadline) {
      result = WarmupWait::TimedOut;
      break;
    }
    clock_->sleep_for(k_warm_up_poll);
  }
  const auto waited = std::chrono::duration_cast<std::chrono::milliseconds>(clock_->instant() - start).count();
  log::info(k_target, "voice release: warm-up wait ended", {{"result", wait_name(result)}, {"waited_ms", waited}});
  if (result != WarmupWait::Cancelled) {
    warming_->store(false);
    ui_->emit_warming(false);
  }
  return result;
}

bool VoiceSession::capture_lacks_speech(bool asked) {
  // The detector runs over the whole retained capture only when the live loop has not found speech
  // already, for example because the turn was too short for a live pass.
  if (!asked || capture_->speech_seen.load()) return false;
  return !detector_->contains_speech(capture_->snapshot_samples());
}

std::expected<std::string, VoiceSession::FinalError> VoiceSession::final_transcribe(
    const std::optional<std::filesystem::path>& wav) {
  if (!wav) return std::unexpected(FinalError::NoSpeech);
  double seconds = 0.0;
  if (auto info = platform::read_wav_header(*wav)) seconds = info->seconds();
  const auto limit = final_transcribe_limit(seconds);

  // The limit runs from before the worker starts: a deadline taken after it
  // would leave out however long the worker had already run.
  const auto deadline = clock_->instant() + limit;
  auto channel = std::make_shared<FinalChannel>();
  const bool started =
      final_transcriptions().spawn([channel, transcriber = transcriber_, path = *wav](const std::stop_token&) {
      set_thread_name("tallowmere-final-transcribe");
      std::optional<std::expected<std::string, std::string>> result;
      try {
        result = transcriber->transcribe_wav(path);
      } catch (...) {
        // Ended abnormally: the waiting release treats it like a time-out.
      }
      {
        std::lock_guard lock(channel->mutex);
        if (result) channel->result = std::move(result);
        channel->worker_gone = true;
      }
      channel->arrived.notify_all();
      });
  if (!started) {
    log::warn(k_target, "run_with_timeout: failed to spawn worker thread");
    return std::unexpected(FinalError::Failed);
  }

  std::optional<std::expected<std::string, std::string>> result;
  {
    // The wait is cut into 20 ms steps because the deadline belongs to clock_, which may be
    // virtual and then does not wake the condition variable. Testing `worker_gone` first also
    // covers a worker that finished before the wait began.
    std::unique_lock lock(channel->mutex);
    while (!channel->worker_gone && clock_->instant() < deadline) channel->arrived.wait_for(lock, k_final_poll);
    result = std::move(channel->result);
  }
  // No result means that the limit passed or the worker threw; both are logged as a time-out.
  if (!result) {
    log::error(k_target, "TRANSCRIBE_FAILED: final transcribe timed out", {{"timeout", format_duration(limit)}});
    return std::unexpected(FinalError::Failed);
  }
  if (!*result) {
    log::error(k_target, "TRANSCRIBE_FAILED: final transcribe failed", {{"error", result->error()}});
    return std::unexpected(FinalError::Failed);
  }
  auto text = transcription::non_speech_filter(**result);
  if (text.empty()) return std::unexpected(FinalError::NoSpeech);
  return text;
}

void VoiceSession::end_turn_once(TurnEnded ended) {
  // The first report wins: fail_turn() gives its precise reason here, and the general report that
  // release() sends at its end is then dropped.
  if (ended_.exchange(true)) return;
  if (!press_instant_) {
    ended.hold_ms.reset();
    ui_->emit_turn_ended(ended);
    return;
  }
  // A negative span would turn into a huge number in the unsigned cast below, so it is raised to
  // zero.
  const auto elapsed = std::max(clock_->instant() - *press_instant_, Clock::Instant::duration::zero());
  ended = reclassify_short_hold(ended, elapsed);
  ended.hold_ms = static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::milliseconds>(elapsed).count());
  ui_->emit_turn_ended(ended);
}

DeliveryOutcome VoiceSession::fail_turn(TurnFailureReason reason) {
  end_turn_once({std::nullopt, TurnOutcome::Failed, reason});
  ui_->apply_hud_state(HudState::hidden());
  return DeliveryOutcome::empty();
}

DeliveryOutcome VoiceSession::fail_turn_with_message(TurnFailureReason reason, const std::string& message) {
  end_turn_once({std::nullopt, TurnOutcome::Failed, reason});
  ui_->apply_hud_state(HudState::error(message, true));
  return DeliveryOutcome::empty();
}

DeliveryOutcome VoiceSession::release(platform::AudioCapture& capture, const DictationTarget& target) {
  started_ = false;
  // No live partial follows the end of the capture. A pass still running is
  // given up, not waited for: the final transcription starts as soon as the
  // recording is closed.
  stop_live_loop();
  std::optional<std::filesystem::path> wav;
  if (auto stopped = capture.stop_recording()) wav = std::move(*stopped);

  // Each exit of this lambda returns an outcome, so that the turn's end is reported in one place
  // after it, whatever path was taken.
  auto run = [&]() -> DeliveryOutcome {
    if (!wav) return fail_turn(TurnFailureReason::NoAudio);
    // Checked before the warm-up wait, so that a silent turn does not keep the user waiting for up
    // to 120 s.
    if (capture_->capture_is_silent()) return fail_turn_with_message(TurnFailureReason::NoAudio, std::string(k_no_audio_text));
    switch (warm_up_wait()) {
      case WarmupWait::Ready: break;
      case WarmupWait::Cancelled: return DeliveryOutcome::empty();
      case WarmupWait::TimedOut:
        log::error(k_target, "TRANSCRIBE_FAILED: engines still not ready after warm-up bound");
        return fail_turn_with_message(TurnFailureReason::TranscribeFailed, std::string(k_warming_text));
    }

    if (kind_ == VoiceSessionKind::Dictation) {
      if (capture_lacks_speech(true)) {
        return fail_turn_with_message(TurnFailureReason::NoSpeech, std::string(k_no_speech_text));
      }
      ui_->apply_hud_state(HudState::dictation_cleaning());
      // warm_up_wait() returns without a look at the flag when the engines are settled already, so
      // a cancel has to be checked for again.
      if (stop_->load()) return DeliveryOutcome::empty();
      auto text = final_transcribe(wav);
      if (!text) {
        if (text.error() == FinalError::NoSpeech) return fail_turn(TurnFailureReason::NoSpeech);
        return fail_turn_with_message(TurnFailureReason::TranscribeFailed, std::string(k_transcribe_failed_text));
      }
      // Asked after the transcription and right before the insert, since the focus may have moved
      // to a secure field while the engine worked.
      if (target.focused_field && target.focused_field() == platform::FieldClass::Secure) {
        ui_->apply_hud_state(HudState::hidden());
        return {DeliveryOutcome::Kind::RefusedSecure, {}, {}};
      }
      if (!target.insert_text) {
        ui_->apply_hud_state(HudState::hidden());
        return {DeliveryOutcome::Kind::RefusedSecure, {}, {}};
      }
      auto inserted = target.insert_text(*text);
      if (!inserted) {
        ui_->apply_hud_state(HudState::hidden());
        return {DeliveryOutcome::Kind::RefusedSecure, {}, {}};
      }
      if (*inserted == platform::InsertStrategy::ClipboardPaste) {
        ui_->apply_hud_state(HudState::dictation_copied());
        return {DeliveryOutcome::Kind::Copied, {}, {}};
      }
      ui_->apply_hud_state(HudState::dictation_inserted());
      return {DeliveryOutcome::Kind::Inserted, *inserted, {}};
    }

    if (capture_lacks_speech(true)) {
      return fail_turn_with_message(TurnFailureReason::NoSpeech, std::string(k_no_speech_text));
    }
    ui_->apply_hud_state(HudState::processing(capture_->latest_partial_transcript()));
    auto text = final_transcribe(wav);
    if (!text) {
      if (text.error() == FinalError::NoSpeech) return fail_turn(TurnFailureReason::NoSpeech);
      return fail_turn_with_message(TurnFailureReason::TranscribeFailed, std::string(k_transcribe_failed_text));
    }
    // A cancel during the transcription throws the text away before a receiver gets it.
    if (stop_->load()) return DeliveryOutcome::empty();
    if (practice_) {
      practice_->deliver(*text);
      ui_->apply_hud_state(HudState::hidden());
      return {DeliveryOutcome::Kind::Practice, {}, *text};
    }
    ui_->apply_hud_state(HudState::processing(*text));
    if (auto state = sink_->deliver(*text)) {
      ui_->apply_hud_state(*state);
    } else {
      end_turn_once({std::nullopt, TurnOutcome::Completed, std::nullopt});
      ui_->apply_hud_state(HudState::error(state.error(), false));
    }
    return {DeliveryOutcome::Kind::Sent, {}, *text};
  };

  DeliveryOutcome outcome = run();
  end_turn_once(outcome.default_report());
  return outcome;
}

DictationRelease VoiceSession::release_dictation(platform::AudioCapture& capture) {
  std::optional<std::uint64_t> hold_ms;
  std::optional<Clock::Instant::duration> held;
  if (press_instant_) {
    // Taken before the recording is closed and the engines are waited for, so that neither
    // lengthens the hold.
    held = std::max(clock_->instant() - *press_instant_, Clock::Instant::duration::zero());
    hold_ms = static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::milliseconds>(*held).count());
  }
  started_ = false;
  stop_live_loop();
  // A stop that fails or leaves no file means there is no capture.
  std::optional<std::filesystem::path> wav;
  if (auto stopped = capture.stop_recording()) wav = std::move(*stopped);

  using Result = DictationRelease::Result;
  // Completes the end report for each exit. A silent hold of 300 ms returns NoAudio as its result,
  // while its end becomes TooShort with hold_ms 300. Without a press time the end is not
  // reclassified and hold_ms stays empty.
  auto done = [&](Result result, std::optional<TurnEnded> end, std::string text = {}) {
    if (end) {
      if (held) *end = reclassify_short_hold(*end, *held);
      end->hold_ms = hold_ms;
    }
    // The turn's end travels in the reply, not through the sink.
    ended_.store(true);
    return DictationRelease{result, std::move(text), end, hold_ms};
  };
  auto failed = [](TurnFailureReason reason) { return TurnEnded{std::nullopt, TurnOutcome::Failed, reason}; };
  const TurnEnded cancelled{std::nullopt, TurnOutcome::Cancelled, std::nullopt};

  if (wav && capture_->capture_is_silent()) return done(Result::NoAudio, failed(TurnFailureReason::NoAudio));
  if (wav) {
    switch (warm_up_wait()) {
      case WarmupWait::Ready: break;
      case WarmupWait::Cancelled: return done(Result::NoAudio, cancelled);
      case WarmupWait::TimedOut:
        log::error(k_target, "TRANSCRIBE_FAILED: engines still not ready after warm-up bound");
        return done(Result::WarmupTimedOut, failed(TurnFailureReason::TranscribeFailed));
    }
  } else {
    // Without a recording there is no warm-up wait to clear the warming notice, so it is withdrawn
    // here.
    clear_warming();
  }
  if (wav && capture_lacks_speech(true)) return done(Result::NoSpeech, failed(TurnFailureReason::NoSpeech));
  // Comes before the check for a missing file, so that a cancelled turn is reported as cancelled
  // and not as a lack of audio.
  if (stop_->load()) return done(Result::NoAudio, cancelled);
  if (!wav) return done(Result::Empty, failed(TurnFailureReason::NoAudio));
  auto text = final_transcribe(wav);
  if (text) return done(Result::Text, std::nullopt, std::move(*text));
  if (text.error() == FinalError::NoSpeech) return done(Result::Empty, failed(TurnFailureReason::NoSpeech));
  return done(Result::Empty, failed(TurnFailureReason::TranscribeFailed));
}

}  // namespace tallowmere::app
