// AudioCapture and MicrophoneBackend over any AudioInputLayer: the recording
// thread, the temporary float WAV file, and the per-packet conversion to
// 16 kHz mono 16-bit chunks.
#pragma once

#include <atomic>
#include <condition_variable>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <thread>

#include "platform/audio.h"
#include "platform/audio_input.h"
#include "platform/audio_wav.h"
#include "platform/microphone.h"
#include "util/clock.h"

namespace tallowmere::platform {

// Shared by the capture object, the recording thread and the data callback.
struct CaptureSession {
  std::mutex wav_path_mutex;
  std::optional<std::filesystem::path> wav_path;
  std::atomic<bool> audio_received{false};
  std::atomic<bool> stop{false};
  std::mutex stop_mutex;  // with stop_signal, wakes the recording thread early
  std::condition_variable stop_signal;
  std::mutex writer_mutex;
  std::optional<WavWriter> writer;
};

class StreamCapture final : public AudioCapture {
 public:
  // `temp_dir` is asked for the folder of each recording (the private
  // temporary folder in the program); `clock` names the files.
  StreamCapture(std::shared_ptr<AudioInputLayer> layer,
                std::function<std::expected<std::filesystem::path, std::string>()> temp_dir,
                std::shared_ptr<Clock> clock);
  ~StreamCapture() override;

  std::expected<void, PlatformError> start_recording(AudioListener listener) override;
  std::expected<std::filesystem::path, PlatformError> stop_recording() override;
  bool is_recording() const override { return recording_.load(); }
  const std::shared_ptr<AudioInputLayer>& layer() const { return layer_; }

  // The data callback's work on one packet of converted samples, exposed for
  // tests and benchmarks: WAV append, mono mix, resample, 16-bit, listener.
  static void on_input_samples(CaptureSession& session, std::span<const float> samples, std::uint16_t channels,
                               std::uint32_t rate, const AudioListener& listener);

 private:
  std::shared_ptr<AudioInputLayer> layer_;
  std::function<std::expected<std::filesystem::path, std::string>()> temp_dir_;
  std::shared_ptr<Clock> clock_;
  std::mutex thread_mutex_;
  std::optional<std::thread> thread_;
  std::mutex session_mutex_;
  std::shared_ptr<CaptureSession> active_session_;
  std::atomic<bool> recording_{false};
};

// Microphone availability from the same layer: Denied without a default
// device, NotDetermined otherwise; the access request reads the device's
// configuration. Notifications and input monitoring need no permission on
// a Linux desktop.
class LayerMicrophone final : public MicrophoneBackend {
 public:
  explicit LayerMicrophone(std::shared_ptr<AudioInputLayer> layer) : layer_(std::move(layer)) {}
  PermissionState microphone_status() override;
  std::expected<PermissionState, PlatformError> request_microphone_access() override;
  PermissionState notification_status() override { return PermissionState::Granted; }
  PermissionState input_monitoring_status() override { return PermissionState::Granted; }

 private:
  std::shared_ptr<AudioInputLayer> layer_;
};

}  // namespace tallowmere::platform
