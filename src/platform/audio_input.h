// The audio input layer under AudioCapture: a default input device, its
// default configuration, and an input stream that calls a data callback on
// the layer's own capture thread. PulseAudio implements it on Linux
// (platform/linux/audio_pulse.h); the simulated microphone plays WAV files
// (platform/sim/audio_sim.h).
#pragma once

#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <string>

namespace tallowmere::platform {

enum class SampleFormat : std::uint8_t { F32 = 0, I16 = 1, U16 = 2, Other = 3 };

struct InputConfig {
  std::uint16_t channels = 0;
  std::uint32_t sample_rate = 0;
  SampleFormat format = SampleFormat::F32;
  std::string format_name;  // how the layer calls the format (for logs)
};

// One packet of interleaved samples in the stream's format.
struct RawPacket {
  SampleFormat format = SampleFormat::F32;
  const void* data = nullptr;
  std::size_t samples = 0;  // all channels together
};

using DataCallback = std::function<void(const RawPacket&)>;
using ErrorCallback = std::function<void(const std::string&)>;

// Capture runs between start() and the stream's destruction; destroying the
// stream stops the capture thread and waits for it.
class InputStream {
 public:
  virtual ~InputStream() = default;
  virtual std::expected<void, std::string> start() = 0;
};

class InputDevice {
 public:
  virtual ~InputDevice() = default;
  virtual std::expected<InputConfig, std::string> default_config() = 0;
  virtual std::expected<std::unique_ptr<InputStream>, std::string> build_stream(const InputConfig& config,
                                                                               DataCallback on_data,
                                                                               ErrorCallback on_error) = 0;
};

class AudioInputLayer {
 public:
  virtual ~AudioInputLayer() = default;
  // The default input device, or nullptr when there is none.
  virtual std::shared_ptr<InputDevice> default_device() = 0;
};

}  // namespace tallowmere::platform
