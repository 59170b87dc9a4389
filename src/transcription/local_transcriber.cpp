/*
 * Runs speech-to-text on a whisper model held in a shared, replaceable slot. A transcription first
 * makes sure a model is loaded, takes that model with its generation number, finds a decoding
 * state for it, runs the inference and joins the segment texts. The generation ties a reusable
 * decoding state and the warm-up to one model, so both stay correct when another model is swapped
 * in meanwhile. The process-wide engine is created on first use, starts its warm-up on a
 * background thread and has to be released before the process ends.
 */
#include "transcription/local_transcriber.h"

#include <whisper.h>

#include <cmath>
#include <shared_mutex>
#include <thread>
#include <vector>

#include <fmt/format.h>

#include "platform/audio.h"
#include "platform/audio_wav.h"
#include "transcription/high_accuracy.h"
#include "transcription/non_speech_filter.h"
#include "util/log.h"

namespace tallowmere::transcription {
namespace {

constexpr std::string_view k_target = "whisper";
// Half a second at 16000 samples a second. Shorter audio yields empty text without touching the
// model.
constexpr std::size_t k_min_samples = 8000;
constexpr int k_warm_up_samples = 32000;
constexpr std::string_view k_given_up = "transcription given up";

// A shared mutex, so that transcriptions can read the prompt side by side while a writer excludes
// them.
std::shared_mutex g_prompt_mutex;
std::string g_prompt;

// Creation holds g_engine_mutex throughout, whereas the registry has its own mutex, held only for
// a pointer copy or exchange. Looking up the registered engine therefore does not wait for a
// creation in progress. Where both are held, g_engine_mutex is taken first.
std::mutex g_engine_mutex;
std::shared_ptr<LocalTranscriber> g_engine;
std::mutex g_registry_mutex;
std::shared_ptr<LocalTranscriber> g_registry;

// The stop token of the transcription running on this thread, if any.
thread_local const std::stop_token* t_running_stop = nullptr;

// whisper.cpp's own output is detail for whoever debugs the engine. The
// errors with which it reports a run we gave up are no fault.
void route_whisper_log(ggml_log_level level, const char* text, void*) {
  if (text == nullptr) return;
  std::string_view line(text);
  while (!line.empty() && (line.back() == '\n' || line.back() == '\r')) line.remove_suffix(1);
  if (line.empty()) return;
  // The pointer is per thread, so a stop requested for one transcription does not hide errors
  // logged by another thread's run.
  const bool given_up = t_running_stop != nullptr && t_running_stop->stop_requested();
  const auto ours = level == GGML_LOG_LEVEL_ERROR && !given_up ? log::Level::Warn : log::Level::Trace;
  log::event(ours, "whisper::cpp", line);
}

void install_whisper_log_once() {
  static std::once_flag once;
  std::call_once(once, [] { whisper_log_set(route_whisper_log, nullptr); });
}

// Bytes that are not valid UTF-8 become U+FFFD.
std::string valid_utf8(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  std::size_t i = 0;
  while (i < s.size()) {
    const auto b0 = static_cast<unsigned char>(s[i]);
    std::size_t len = 0;
    // The smallest code point that needs this length. It rejects overlong forms: C0 80 decodes to
    // 0, which is below 0x80.
    std::uint32_t min = 0;
    if (b0 < 0x80) len = 1;
    else if ((b0 & 0xE0) == 0xC0) { len = 2; min = 0x80; }
    else if ((b0 & 0xF0) == 0xE0) { len = 3; min = 0x800; }
    else if ((b0 & 0xF8) == 0xF0) { len = 4; min = 0x10000; }
    bool ok = len > 0 && i + len <= s.size();
    std::uint32_t cp = len == 1 ? b0 : (len == 2 ? b0 & 0x1F : (len == 3 ? b0 & 0x0F : b0 & 0x07));
    for (std::size_t k = 1; ok && k < len; ++k) {
      const auto b = static_cast<unsigned char>(s[i + k]);
      if ((b & 0xC0) != 0x80) ok = false;
      cp = (cp << 6) | (b & 0x3F);
    }
    // Besides overlong forms, this refuses values past the Unicode range and the surrogates D800
    // to DFFF, which UTF-8 may not encode.
    if (ok && len > 1 && (cp < min || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF))) ok = false;
    if (ok) {
      out.append(s.substr(i, len));
      i += len;
    } else {
      out.append("\xEF\xBF\xBD");
      // Only one byte is skipped, so decoding resumes at the next possible lead byte. A cut-off
      // sequence E2 82 thus gives two replacement characters, one for each byte.
      ++i;
    }
  }
  return out;
}

std::string failure_kind(int code) {
  switch (code) {
    case -1: return "UnableToCalculateSpectrogram";
    case 7: return "FailedToEncode";
    case 8: return "FailedToDecode";
    default: break;
  }
  return fmt::format("GenericError({})", code);
}

double millis_between(Clock::Instant a, Clock::Instant b) {
  const auto d = std::chrono::duration<double, std::milli>(b - a).count();
  return d < 0 ? 0.0 : d;
}

}  // namespace

WhisperContext TranscriberState::current_context() {
  std::lock_guard lock(context_mutex);
  return whisper_context;
}

// Both values are read under one lock, so the number belongs to the returned model. Loaded models
// count from 1, which leaves 0 free to mean an empty slot.
std::pair<WhisperContext, std::uint64_t> TranscriberState::current_context_and_generation() {
  std::lock_guard lock(context_mutex);
  return {whisper_context, whisper_context ? context_generation : 0};
}

void WhisperStateFree::operator()(whisper_state* state) const { whisper_free_state(state); }

// Moving the state out empties the slot, so two transcriptions can't work in the same buffers. The
// second one gets null and has to make its own.
WhisperState TranscriberState::take_spare_state(std::uint64_t generation) {
  std::lock_guard lock(spare_mutex);
  if (!spare_state || spare_generation != generation) return nullptr;
  return std::move(spare_state);
}

void TranscriberState::keep_spare_state(WhisperState state, std::uint64_t generation) {
  WhisperState dropped;
  {
    std::lock_guard lock(spare_mutex);
    // Checked while spare_mutex is held. If a swap comes after this check, replace_context clears
    // the spare slot once this lock is released; if it came before, the generations differ and the
    // state is dropped. Either way no state of a replaced model stays behind. The order here is
    // spare_mutex, then context_mutex; replace_context never holds both, so the two can't
    // deadlock.
    if (current_context_and_generation().second != generation) {
      dropped = std::move(state);
    } else if (!spare_state) {
      spare_state = std::move(state);
      spare_generation = generation;
    } else {
      dropped = std::move(state);
    }
  }
  // Freed outside the lock.
}

// Passing null empties the slot. The model must change before the spare state is cleared, because
// keep_spare_state relies on that order.
void TranscriberState::replace_context(WhisperContext context) {
  WhisperContext old;
  WhisperState old_state;
  {
    std::lock_guard lock(context_mutex);
    // Emptying the slot does not count as a model, so the number rises only when one is put in.
    if (context) ++context_generation;
    old = std::exchange(whisper_context, std::move(context));
  }
  {
    // The kept state belongs to the model that leaves the slot.
    std::lock_guard lock(spare_mutex);
    old_state = std::move(spare_state);
  }
  // The old model is freed here, outside the lock, unless a transcription
  // still holds it.
}

void set_initial_prompt(std::string prompt) {
  std::unique_lock lock(g_prompt_mutex);
  g_prompt = std::move(prompt);
}

// Returns a copy, so a later set_initial_prompt can't change the text under a running
// transcription.
std::string initial_prompt() {
  std::shared_lock lock(g_prompt_mutex);
  return g_prompt;
}

// Examples: 8 processors give 16 / 3 = 5 threads, and 16 give 10, capped to 8. An unknown count,
// reported as 0, gives 1.
int whisper_thread_count(unsigned n) {
  if (n <= 1) return 1;
  return static_cast<int>(std::min(2u * n / 3u, 8u));
}

std::expected<WhisperContext, std::string> load_whisper_context(const std::filesystem::path& path) {
  install_whisper_log_once();
  const std::string& text = path.native();
  // The path is handed on as a C string, which would end at an embedded null byte and so name
  // another file.
  if (const auto nul = text.find('\0'); nul != std::string::npos) {
    return std::unexpected(fmt::format("whisper model load failed: NullByteInString at byte {}", nul));
  }
  // valid_utf8 changes a string only where it is invalid, so the first byte that differs marks the
  // error position.
  if (const auto checked = valid_utf8(text); checked != text) {
    std::size_t at = 0;
    while (at < text.size() && at < checked.size() && text[at] == checked[at]) ++at;
    return std::unexpected(fmt::format("whisper model load failed: InvalidUtf8 at byte {}", at));
  }
  whisper_context_params params = whisper_context_default_params();
  params.use_gpu = true;  // a CPU-only build: the request is harmless
  params.flash_attn = false;
  params.gpu_device = 0;
  params.dtw_token_timestamps = false;
  // Loads the model without a decoding state. Each transcription brings its own, which lets
  // several share one model.
  whisper_context* ctx = whisper_init_from_file_with_params_no_state(text.c_str(), params);
  if (ctx == nullptr) return std::unexpected("whisper model load failed: InitError");
  // whisper_free runs when the last holder lets go, so a swapped-out model lives on until the
  // transcriptions using it have ended.
  return WhisperContext(ctx, whisper_free);
}

std::expected<void, std::string> ensure_whisper_context(TranscriberState& state, std::stop_token stop) {
  if (state.current_context()) return {};
  std::lock_guard load(state.load_lock);
  // Another thread may have loaded the model while this one waited for load_lock; without this
  // second look it would be loaded again.
  if (state.current_context()) return {};
  // A copy, so that this caller's stop token does not end up in the options shared by later
  // downloads.
  auto options = state.download;
  options.stop = std::move(stop);
  if (auto downloaded = model_provisioning::download_model_file(state.base_model_path, state.base_model_url,
                                                               model_provisioning::k_base_model_min_bytes, options);
      !downloaded) {
    return std::unexpected(downloaded.error().to_string());
  }
  auto context = load_whisper_context(state.base_model_path);
  if (!context) return std::unexpected(context.error());
  state.replace_context(std::move(*context));
  return {};
}

std::expected<std::string, std::string> transcribe_samples(TranscriberState& state, std::span<const float> samples,
                                                           std::stop_token stop, StateUse use) {
  const auto& clock = *state.clock;
  const auto start = clock.instant();
  if (auto ready = ensure_whisper_context(state); !ready) return std::unexpected(ready.error());
  const auto after_model = clock.instant();
  // This local reference keeps the model alive for the whole run, even if replace_context swaps it
  // out. The generation is needed again at the end, to decide whether the state may be kept.
  auto [context, generation] = state.current_context_and_generation();
  const auto after_lock = clock.instant();
  // The slot can be emptied between the loading above and this read.
  if (!context) return std::unexpected("whisper context unavailable");
  // OwnOnly leaves the kept state alone, so a live pass can't take it from the final
  // transcription.
  WhisperState wstate = use == StateUse::Kept ? state.take_spare_state(generation) : nullptr;
  if (!wstate) wstate.reset(whisper_init_state(context.get()));
  if (!wstate) return std::unexpected("whisper state init failed: InitError");
  const auto after_state = clock.instant();

  whisper_full_params params = whisper_full_default_params(WHISPER_SAMPLING_GREEDY);
  params.greedy.best_of = 1;
  const int threads = state.threads.value_or(whisper_thread_count(std::thread::hardware_concurrency()));
  params.n_threads = threads;
  params.translate = false;
  params.print_special = false;
  params.print_progress = false;
  params.print_realtime = false;
  params.print_timestamps = false;
  params.language = "en";
  const std::string prompt = initial_prompt();
  // The parameters only point into the local prompt string, which must therefore live until the
  // run is over. A prompt with an embedded null byte would be cut short there, so it is left out
  // altogether.
  if (!prompt.empty() && prompt.find('\0') == std::string::npos) params.initial_prompt = prompt.c_str();
  // whisper asks before it encodes and between its steps whether to go on.
  if (stop.stop_possible()) {
    // The two callbacks answer in opposite senses: true here means go on, while true from
    // abort_callback means stop. Both read the local stop token through its address, which stays
    // valid until this function returns.
    params.encoder_begin_callback = [](whisper_context*, whisper_state*, void* data) {
      return !static_cast<const std::stop_token*>(data)->stop_requested();
    };
    params.encoder_begin_callback_user_data = &stop;
    params.abort_callback = [](void* data) { return static_cast<const std::stop_token*>(data)->stop_requested(); };
    params.abort_callback_user_data = &stop;
  }

  if (samples.empty()) return std::unexpected("whisper inference failed: NoSamples");
  // A broken device or file can deliver NaN or infinite samples; they would
  // poison every frame of the spectrogram, so they are heard as silence.
  std::vector<float> clean;
  const float* data = samples.data();
  for (float s : samples) {
    if (!std::isfinite(s)) {
      // The samples are copied only when a bad one turns up, so ordinary audio runs straight from
      // the caller's buffer. The copy is repaired as a whole, hence the break.
      clean.assign(samples.begin(), samples.end());
      for (float& c : clean) {
        if (!std::isfinite(c)) c = 0.0f;
      }
      data = clean.data();
      break;
    }
  }
  if (stop.stop_requested()) return std::unexpected(std::string(k_given_up));
  // Lets route_whisper_log recognise errors caused by giving up. It points to a local token, so it
  // must be cleared before this function returns.
  t_running_stop = &stop;
  const int rc = whisper_full_with_state(context.get(), wstate.get(), params, data, static_cast<int>(samples.size()));
  t_running_stop = nullptr;
  // A run stopped before its encoder answers success with no text.
  if (stop.stop_requested()) return std::unexpected(std::string(k_given_up));
  // Comes after the stop check, because a run that was given up may also end with an error code
  // and would then be reported as a failure.
  if (rc != 0) return std::unexpected(fmt::format("whisper inference failed: {}", failure_kind(rc)));
  const auto after_inference = clock.instant();

  log::debug(k_target, "whisper transcribe phases",
             {{"audio_s", static_cast<double>(samples.size()) / 16000.0},
              {"n_threads", threads},
              {"ensure_loaded", fmt::format("{:.1f}ms", millis_between(start, after_model))},
              {"lock_wait", fmt::format("{:.1f}ms", millis_between(after_model, after_lock))},
              {"create_state", fmt::format("{:.1f}ms", millis_between(after_lock, after_state))},
              {"inference", fmt::format("{:.1f}ms", millis_between(after_state, after_inference))},
              {"total", fmt::format("{:.1f}ms", millis_between(start, after_inference))}});

  std::string text;
  const int segments = whisper_full_n_segments_from_state(wstate.get());
  for (int i = 0; i < segments; ++i) {
    const char* segment = whisper_full_get_segment_text_from_state(wstate.get(), i);
    if (segment == nullptr) continue;
    text += valid_utf8(segment);
  }
  // Only a state that ran to its end is kept; one given up or failed is freed.
  if (use == StateUse::Kept) state.keep_spare_state(std::move(wstate), generation);
  return text;
}

// The base model is warmed before the upgrade starts, so it is ready for use while the upgrade
// loop works. A failed load sets unavailable, which makes is_settled true without a model; a later
// successful warm-up clears it.
void warm_up_transcriber(const std::shared_ptr<TranscriberState>& state, std::stop_token stop) {
  if (auto ready = ensure_whisper_context(*state, stop); !ready) {
    log::error(k_target, "TRANSCRIBER_UNAVAILABLE: whisper model load failed", {{"error", ready.error()}});
    state->unavailable.store(true);
    return;
  }
  state->unavailable.store(false);
  warm_loaded_model(*state, stop);
  upgrade_to_high_accuracy_model(state, stop);
}

void warm_loaded_model(TranscriberState& state, std::stop_token stop) {
  // Claimed before it runs, so that warm-ups racing on one model (start-up
  // and a first press) run it once. Every voice start asks for a warm-up;
  // a model that has had one gains nothing from another, and the run would
  // take the processor from the turn's own transcriptions.
  const auto generation = state.current_context_and_generation().second;
  if (generation == 0) return;
  auto warmed = state.warmed_generation.load();
  // With generation 1 loaded, the first caller moves the mark from 0 to 1 and runs; a racing one
  // fails the exchange and returns. After a swap to generation 2 the mark 1 is lower, so the new
  // model gets its own run.
  if (warmed >= generation || !state.warmed_generation.compare_exchange_strong(warmed, generation)) return;
  std::vector<float> sine(k_warm_up_samples);
  for (int i = 0; i < k_warm_up_samples; ++i) {
    sine[static_cast<std::size_t>(i)] = std::sin((static_cast<float>(i) / 16000.0f) * 1382.3008f) * 0.05f;
  }
  const auto start = state.clock->instant();
  // Uses the default StateUse::Kept, so a successful run leaves its decoding state, buffers
  // already used once, for the next final transcription.
  auto warm = transcribe_samples(state, sine, std::move(stop));
  const auto elapsed =
      std::chrono::duration_cast<std::chrono::milliseconds>(state.clock->instant() - start).count();
  if (warm) {
    log::info(k_target, "gpu pipeline warm-up complete", {{"elapsed_ms", elapsed}});
  } else {
    log::warn(k_target, "gpu pipeline warm-up failed (non-fatal)", {{"error", warm.error()}});
  }
}

void LocalTranscriber::start_warm_up() {
  // The thread shares ownership of the state instead of reaching it through this object.
  auto state = state_;
  if (!background_.spawn([state](std::stop_token stop) { warm_up_transcriber(state, std::move(stop)); })) {
    log::warn(k_target, "warm-up thread could not be started");
  }
}

std::expected<std::string, std::string> LocalTranscriber::transcribe(std::span<const float> samples) {
  if (samples.size() < k_min_samples) return std::string();
  auto text = transcribe_samples(*state_, samples);
  if (!text) return text;
  return non_speech_filter(*text);
}

std::expected<std::string, std::string> LocalTranscriber::transcribe_until(std::span<const float> samples,
                                                                            std::stop_token stop) {
  if (samples.size() < k_min_samples) return std::string();
  auto text = transcribe_samples(*state_, samples, std::move(stop), StateUse::OwnOnly);
  if (!text) return text;
  return non_speech_filter(*text);
}

std::expected<std::string, std::string> LocalTranscriber::transcribe_wav(const std::filesystem::path& path) {
  const auto start = state_->clock->instant();
  auto audio = platform::read_wav(path);
  if (!audio) return std::unexpected(audio.error());
  // Mixing and resampling come first because whisper expects mono audio at 16 kHz, and the minimum
  // length in transcribe is counted at that rate.
  const auto mono = platform::mix_to_mono(audio->samples, audio->info.channels);
  const auto samples = platform::resample_to_16k(mono, audio->info.sample_rate);
  const auto decode_ms = millis_between(start, state_->clock->instant());
  log::debug(k_target, "decoded capture WAV for the authoritative pass",
             {{"decode", fmt::format("{:.1f}ms", decode_ms)},
              {"samples", samples.size()},
              {"audio_s", static_cast<double>(samples.size()) / 16000.0}});
  return transcribe(samples);
}

// True once waiting is pointless: a model is loaded or loading has failed. It stays false while
// the first download or load is under way.
bool LocalTranscriber::is_settled() {
  if (state_->current_context()) return true;
  return state_->unavailable.load();
}

std::shared_ptr<LocalTranscriber> make_local_transcriber(const EngineConfig& config) {
  auto state = std::make_shared<TranscriberState>();
  auto in_folder = [&config](std::string_view name) {
    return config.data_dir.empty() ? std::filesystem::path(name) : config.data_dir / name;
  };
  state->base_model_path = in_folder(model_provisioning::k_base_model_file);
  state->high_accuracy_path = in_folder(model_provisioning::k_high_accuracy_model_file);
  state->base_model_url = config.sources.base_model_url();
  state->high_accuracy_url = config.sources.high_accuracy_url();
  state->download = config.download;
  // A null clock is replaced here because transcribe_samples dereferences the clock unchecked.
  state->clock = config.clock ? config.clock : system_clock();
  state->threads = config.threads;
  return std::make_shared<LocalTranscriber>(std::move(state));
}

std::shared_ptr<LocalTranscriber> transcription_engine(const EngineConfig& config) {
  std::lock_guard lock(g_engine_mutex);
  // Once an engine exists, the config of later calls is ignored.
  if (g_engine) return g_engine;
  auto engine = make_local_transcriber(config);
  {
    std::lock_guard registry(g_registry_mutex);
    g_registry = engine;
  }
  engine->start_warm_up();
  g_engine = engine;
  return engine;
}

void release_transcription_engine() {
  std::shared_ptr<LocalTranscriber> engine;
  std::shared_ptr<LocalTranscriber> registered;
  {
    std::lock_guard lock(g_engine_mutex);
    engine = std::exchange(g_engine, nullptr);
  }
  {
    std::lock_guard lock(g_registry_mutex);
    registered = std::exchange(g_registry, nullptr);
  }
  // Stopping joins threads and can take long, so it happens after both locks are released. It also
  // applies when others still hold the engine. Normally both pointers name the same engine, which
  // is then stopped once.
  if (engine) engine->stop_background();
  if (registered && registered != engine) registered->stop_background();
}

std::shared_ptr<LocalTranscriber> registered_transcriber() {
  std::lock_guard lock(g_registry_mutex);
  return g_registry;
}

}  // namespace tallowmere::transcription
