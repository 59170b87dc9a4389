// The one whisper.cpp engine of the process (CPU back end): lazy creation,
// the warm-up thread, transcription of samples and WAV files, and the state
// that the high-accuracy upgrade swaps models in.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <stop_token>
#include <string>
#include <string_view>
#include <utility>

#include "util/background.h"
#include "model_provisioning/model_download.h"
#include "transcription/transcriber.h"
#include "util/clock.h"

struct whisper_context;
struct whisper_state;

namespace tallowmere::transcription {

using WhisperContext = std::shared_ptr<whisper_context>;

// A decoding state of one loaded model: the buffers a transcription works in.
struct WhisperStateFree {
  void operator()(whisper_state* state) const;
};
using WhisperState = std::unique_ptr<whisper_state, WhisperStateFree>;

// Where the engine finds its models and how it fetches them.
struct EngineConfig {
  // The application data folder; empty when it cannot be resolved (the bare
  // file names are then used, relative to the working folder).
  std::filesystem::path data_dir;
  model_provisioning::ModelSources sources;
  model_provisioning::DownloadOptions download;
  std::shared_ptr<Clock> clock;  // system clock when null
  // Replaces the processor rule's thread count (tests and benchmarks on
  // busy machines, where ggml's spinning workers fight each other).
  std::optional<int> threads;
};

// Shared by the engine, its warm-up threads and the upgrade and reload
// threads.
struct TranscriberState {
  std::filesystem::path base_model_path;
  std::string base_model_url;
  std::string high_accuracy_url;
  std::optional<std::filesystem::path> high_accuracy_path;
  // A high-accuracy file is taken for complete from this size on.
  std::uint64_t high_accuracy_min_bytes = model_provisioning::k_high_accuracy_min_bytes;
  model_provisioning::DownloadOptions download;
  std::shared_ptr<Clock> clock;
  std::optional<int> threads;

  std::mutex context_mutex;
  WhisperContext whisper_context;  // guarded by context_mutex
  // Counts the models put in the slot (guarded by context_mutex), so that a
  // model is warmed up once however many warm-ups are asked for.
  std::uint64_t context_generation = 0;
  std::atomic<std::uint64_t> warmed_generation{0};
  // One decoding state kept from the last final transcription (or the
  // warm-up) of the loaded model for the next one: making a state costs
  // hundreds of milliseconds and its buffers' first use as much again, on
  // every turn. At most one is kept, and only for the model in the slot.
  std::mutex spare_mutex;
  WhisperState spare_state;            // guarded by spare_mutex
  std::uint64_t spare_generation = 0;  // guarded by spare_mutex
  std::mutex load_lock;            // serialises loading of the base model
  std::atomic<bool> unavailable{false};
  std::mutex upgrade_mutex;
  bool upgrade_in_progress = false;  // guarded by upgrade_mutex
  std::atomic<bool> swapped_to_high_accuracy{false};

  WhisperContext current_context();
  // The loaded model with its generation (0 when none is loaded).
  std::pair<WhisperContext, std::uint64_t> current_context_and_generation();
  void replace_context(WhisperContext context);
  // The kept state when it belongs to the model of `generation`, else none.
  WhisperState take_spare_state(std::uint64_t generation);
  // Keeps a state that finished cleanly, unless one is kept already or its
  // model has been replaced meanwhile.
  void keep_spare_state(WhisperState state, std::uint64_t generation);
};

// The dictation glossary, read by every transcription as its initial prompt.
void set_initial_prompt(std::string prompt);
std::string initial_prompt();

// The thread count for n logical processors: 1 for n ≤ 1, else
// min(⌊2n ÷ 3⌋, 8).
int whisper_thread_count(unsigned logical_processors);

// Loads a model file (CPU back end, flash attention off, no token-level
// timestamps). Error: "whisper model load failed: InitError" and the like.
std::expected<WhisperContext, std::string> load_whisper_context(const std::filesystem::path& path);
// Loads the base model unless a model is loaded (downloading it first when
// missing); the download's error text is returned unchanged.
// A requested `stop` ends a download early.
std::expected<void, std::string> ensure_whisper_context(TranscriberState& state, std::stop_token stop = {});
// How a transcription comes by its decoding state: the kept one (final
// transcriptions and the warm-up, which prepares it), or one of its own
// (live passes, which may run beside a final one and are given up).
enum class StateUse : std::uint8_t { Kept, OwnOnly };
// Runs whisper on the samples (no minimum, no filter). A requested `stop`
// ends the run early with the error "transcription given up".
std::expected<std::string, std::string> transcribe_samples(TranscriberState& state, std::span<const float> samples,
                                                           std::stop_token stop = {},
                                                           StateUse use = StateUse::Kept);
// The body of a warm-up thread: load, sine warm-up, then the upgrade.
void warm_up_transcriber(const std::shared_ptr<TranscriberState>& state, std::stop_token stop = {});
// Runs the sine warm-up transcription on the loaded model unless that model
// has had it already: once per model, not once per voice turn.
void warm_loaded_model(TranscriberState& state, std::stop_token stop = {});

class LocalTranscriber final : public Transcriber {
 public:
  explicit LocalTranscriber(std::shared_ptr<TranscriberState> state) : state_(std::move(state)) {}
  // Stops and waits for the engine's own background work (warm-up, model
  // downloads and swaps): none of it may outlive the engine.
  ~LocalTranscriber() override { background_.stop_and_join(); }

  void start_warm_up() override;
  std::expected<std::string, std::string> transcribe_wav(const std::filesystem::path& path) override;
  std::expected<std::string, std::string> transcribe(std::span<const float> samples) override;
  std::expected<std::string, std::string> transcribe_until(std::span<const float> samples,
                                                           std::stop_token stop) override;
  bool is_settled() override;
  // Runs model work beside the callers, owned by this engine.
  bool run_in_background(std::function<void(std::stop_token)> work) { return background_.spawn(std::move(work)); }
  // Ends the engine's background work for good while others may still hold
  // it (a turn, a wearable bridge): at the process's end no warm-up may be
  // left running inside whisper while the process tears down.
  void stop_background() { background_.stop_and_join(); }

  const std::shared_ptr<TranscriberState>& state() const { return state_; }

 private:
  std::shared_ptr<TranscriberState> state_;
  util::BackgroundThreads background_;
};

// A new engine over the config's folder (no warm-up started): for tests and
// benchmarks; the program uses transcription_engine().
std::shared_ptr<LocalTranscriber> make_local_transcriber(const EngineConfig& config);
// The process-wide engine, created (and warmed up) on first use.
std::shared_ptr<LocalTranscriber> transcription_engine(const EngineConfig& config);
// The engine registered by transcription_engine (null before).
std::shared_ptr<LocalTranscriber> registered_transcriber();
// Lets go of the process-wide engine (before the process ends): its
// background work is stopped and joined once the last holder lets go.
void release_transcription_engine();

}  // namespace tallowmere::transcription
