// WAV files come from outside (recordings on disk, files handed to the
// simulated microphone): the reader must answer every input with samples or
// an error, and what it answers must survive the conversion path.
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "platform/audio.h"
#include "platform/audio_wav.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace tallowmere::platform;
  const std::string_view bytes(reinterpret_cast<const char*>(data), size);
  auto audio = parse_wav(bytes);
  if (!audio) return 0;
  const auto& info = audio->info;
  if (info.channels == 0 || info.sample_rate == 0) std::abort();
  if (info.data_offset + info.data_bytes > size) std::abort();
  if (audio->samples.size() != info.total_samples()) std::abort();
  // Keep the conversion bounded: a hostile header can claim any rate.
  if (audio->samples.size() > 1'000'000 || info.sample_rate < 100) return 0;
  const auto mono = mix_to_mono(audio->samples, info.channels);
  const auto resampled = resample_to_16k(mono, info.sample_rate);
  const auto pcm = to_pcm16(resampled);
  if (pcm.size() != resampled.size()) std::abort();
  return 0;
}
