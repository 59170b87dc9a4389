// Microphone capture: the audio platform object, created once at start-up
// and held by the application state (availability is platform/microphone.h).
#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "platform/error.h"
#include "platform/permission.h"

namespace tallowmere::platform {

// What a capture listener receives: 16 kHz mono 16-bit samples, owned by the
// listener from then on.
struct AudioChunk {
  std::vector<std::int16_t> samples;
  std::uint32_t sample_rate = 16000;
};
using AudioListener = std::function<void(AudioChunk)>;

// Records one voice turn at a time: the device's own audio goes to a
// temporary float WAV file, and every packet, mixed to mono and resampled to
// 16 kHz, goes to the listener on the audio thread.
class AudioCapture {
 public:
  virtual ~AudioCapture() = default;
  // Fails with "device unavailable: already recording" while a recording runs.
  virtual std::expected<void, PlatformError> start_recording(AudioListener listener) = 0;
  // Blocks until the capture thread has ended and the file is complete, then
  // answers the WAV path; "no audio captured" when nothing arrived.
  virtual std::expected<std::filesystem::path, PlatformError> stop_recording() = 0;
  virtual bool is_recording() const = 0;
};

// Per-buffer linear resampler to 16 kHz (no state between calls): output
// length round(count × 16000 ÷ rate); output i interpolates between the
// samples around i ÷ ratio. A rate of 16000 copies; rate 0 gives nothing.
std::vector<float> resample_to_16k(std::span<const float> samples, std::uint32_t rate);
// Each run of `channels` samples becomes their sum ÷ channels (a short last
// run is divided by the full count).
std::vector<float> mix_to_mono(std::span<const float> interleaved, std::uint16_t channels);
// Clamps to −1 … 1, scales by 32767 and truncates; a NaN becomes 0.
std::vector<std::int16_t> to_pcm16(std::span<const float> samples);

}  // namespace tallowmere::platform
