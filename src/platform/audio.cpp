/*
 * Stateless conversions that a captured packet goes through in turn: channels to mono, any rate to
 * 16 kHz, floats to 16-bit integers.
 */
#include "platform/audio.h"

#include <algorithm>
#include <cmath>

namespace tallowmere::platform {

std::vector<float> resample_to_16k(std::span<const float> samples, std::uint32_t rate) {
  if (samples.empty() || rate == 0) return {};
  if (rate == 16000) return {samples.begin(), samples.end()};
  const double ratio = 16000.0 / static_cast<double>(rate);
  // 480 samples at 48000 Hz have a ratio of 1/3 and give 160; a single sample at that rate rounds
  // to 0 and gives an empty result.
  const auto n = static_cast<std::size_t>(std::llround(static_cast<double>(samples.size()) * ratio));
  std::vector<float> out(n);
  for (std::size_t i = 0; i < n; ++i) {
    const double pos = static_cast<double>(i) / ratio;
    const auto j = static_cast<std::size_t>(pos);
    const float a = j < samples.size() ? samples[j] : 0.0f;
    // Past the last sample b repeats a, so the end holds its value instead of sliding towards
    // zero.
    const float b = j + 1 < samples.size() ? samples[j + 1] : a;
    const auto f = static_cast<float>(pos - static_cast<double>(j));
    out[i] = (b - a) * f + a;
  }
  return out;
}

std::vector<float> mix_to_mono(std::span<const float> interleaved, std::uint16_t channels) {
  if (channels <= 1) return {interleaved.begin(), interleaved.end()};
  std::vector<float> out;
  // Rounded up to count a short last run: 5 samples in 2 channels reserve 3.
  out.reserve((interleaved.size() + channels - 1) / channels);
  const auto divisor = static_cast<float>(channels);
  for (std::size_t i = 0; i < interleaved.size(); i += channels) {
    float sum = 0.0f;
    const std::size_t end = std::min(interleaved.size(), i + channels);
    for (std::size_t k = i; k < end; ++k) sum += interleaved[k];
    out.push_back(sum / divisor);
  }
  return out;
}

std::vector<std::int16_t> to_pcm16(std::span<const float> samples) {
  std::vector<std::int16_t> out(samples.size());
  for (std::size_t i = 0; i < samples.size(); ++i) {
    const float s = samples[i];
    // std::clamp lets a NaN through and casting it to an integer is undefined, so the element
    // keeps its initial 0.
    if (std::isnan(s)) continue;
    const float scaled = std::clamp(s, -1.0f, 1.0f) * 32767.0f;
    out[i] = static_cast<std::int16_t>(std::clamp(scaled, -32768.0f, 32767.0f));
  }
  return out;
}

}  // namespace tallowmere::platform
