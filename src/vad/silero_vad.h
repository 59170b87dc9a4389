// Silero VAD v5 through ONNX Runtime's C API (CPU provider): 512-sample
// frames with 64 samples of carried context, a zero recurrent state per
// call, and an early answer at the first frame whose probability reaches 0.5.
#pragma once

#include <atomic>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "util/background.h"
#include "model_provisioning/model_download.h"
#include "vad/voice_activity_detector.h"

namespace tallowmere::vad {

inline constexpr std::size_t k_frame_samples = 512;
inline constexpr std::size_t k_context_samples = 64;
inline constexpr float k_speech_threshold = 0.5f;

struct VadConfig {
  std::filesystem::path data_dir;  // empty: the bare file name, relative to the working folder
  model_provisioning::ModelSources sources;
  model_provisioning::DownloadOptions download;
};

// One ONNX Runtime session of the model with its run call.
class VadSession {
 public:
  static std::expected<std::unique_ptr<VadSession>, std::string> open(const std::filesystem::path& model);
  ~VadSession();
  VadSession(const VadSession&) = delete;
  VadSession& operator=(const VadSession&) = delete;
  // Runs one frame: `input` holds 576 samples (context then frame); `state`
  // (256 values) is replaced by the model's next state. Answers the speech
  // probability.
  std::expected<float, std::string> run(std::span<const float> input, std::vector<float>& state);

 private:
  VadSession() = default;
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

struct VadState {
  std::filesystem::path vad_model_path;
  std::string vad_model_url;
  model_provisioning::DownloadOptions download;
  std::mutex session_mutex;
  std::unique_ptr<VadSession> vad_session;  // guarded by session_mutex
  std::mutex vad_load_lock;
  std::atomic<bool> load_failed{false};
};

// Loads the model (downloading it when missing) unless it is loaded; logs
// "VAD_DISABLED: ..." and sets load_failed when that fails.
void load_vad_model(const std::shared_ptr<VadState>& state, std::stop_token stop = {});

class SileroVad final : public VoiceActivityDetector {
 public:
  explicit SileroVad(std::shared_ptr<VadState> state) : state_(std::move(state)) {}
  // The loader is stopped and joined: it may not outlive the detector.
  ~SileroVad() override { loader_.stop_and_join(); }
  void ensure_loaded() override;
  bool contains_speech(std::span<const float> samples) override;
  bool is_settled() override;
  const std::shared_ptr<VadState>& state() const { return state_; }
  // Ends the loader for good while others may still hold the detector, so
  // that no load runs on into the process's exit.
  void stop_loading() { loader_.stop_and_join(); }

 private:
  std::shared_ptr<VadState> state_;
  util::BackgroundThreads loader_;
};

// A new detector (nothing loaded) for tests and benchmarks.
std::shared_ptr<SileroVad> make_silero_vad(const VadConfig& config);
// The process-wide detector, created on first use (loading is not started).
std::shared_ptr<SileroVad> vad_engine(const VadConfig& config);
// Lets go of the process-wide detector (before the process ends).
void release_vad_engine();

}  // namespace tallowmere::vad
