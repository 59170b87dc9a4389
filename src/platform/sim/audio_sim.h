// The simulated microphone: an audio input layer that plays a WAV file (any
// rate, channel count and sample format) as if a device captured it, in real
// time or as fast as possible, and that can be told to fail in every way the
// capture code must survive.
#pragma once

#include <atomic>
#include <cstddef>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "platform/audio_input.h"
#include "util/clock.h"

namespace tallowmere::platform::sim {

struct SimMicrophoneScript {
  bool no_device = false;                    // no default input device at all
  std::optional<std::string> config_error;   // the default configuration cannot be read
  bool unsupported_format = false;           // the device reports a format the capture cannot take
  std::optional<std::string> build_error;    // the input stream cannot be built
  std::optional<std::string> start_error;    // the input stream cannot be started
  // After this many packets the device disappears: the error callback fires
  // and no packet follows.
  std::optional<std::size_t> disappear_after_packets;
  // Real time: packets are paced by the clock and silence follows the file
  // until the stream stops. Otherwise packets come as fast as they are taken
  // and the stream falls quiet after the file (or after `fast_silence_ms`
  // of silence when no file is set).
  bool realtime = true;
  std::uint32_t fast_silence_ms = 1000;
  // The device used when no file is set: silence in this shape.
  std::uint16_t silence_channels = 1;
  std::uint32_t silence_rate = 48000;
};

class SimAudioInputLayer final : public AudioInputLayer {
 public:
  explicit SimAudioInputLayer(std::shared_ptr<Clock> clock);

  // The file that the next recording plays (consumed by that recording);
  // nothing set means silence.
  void set_next_wav(std::optional<std::filesystem::path> wav);
  void set_script(SimMicrophoneScript script);
  SimMicrophoneScript script() const;
  std::size_t streams_started() const { return streams_started_.load(); }

  std::shared_ptr<InputDevice> default_device() override;

 private:
  friend class SimInputDevice;
  std::shared_ptr<Clock> clock_;
  mutable std::mutex mutex_;
  SimMicrophoneScript script_;
  std::optional<std::filesystem::path> next_wav_;
  std::atomic<std::size_t> streams_started_{0};
};

}  // namespace tallowmere::platform::sim
