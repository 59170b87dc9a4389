// The capture data callback's cost per 10 ms packet of a 48 kHz stereo
// float device: WAV append, mono mix, resample to 16 kHz, 16-bit conversion
// and the voice turn's listener (sample buffer, level, peak). Target: at most
// 5 % of the packet period (500 µs). The baseline is a plain copy of the
// packet, to show the floor of touching the data at all.
#include <benchmark/benchmark.h>

#include <cmath>
#include <cstring>
#include <vector>

#include "app/voice_session.h"
#include "platform/audio_stream_capture.h"
#include "support/temp_dir.h"

namespace {

using namespace tallowmere;

constexpr std::size_t k_frames = 480;  // 10 ms at 48 kHz
constexpr std::uint16_t k_channels = 2;

std::vector<float> packet() {
  std::vector<float> p(k_frames * k_channels);
  for (std::size_t i = 0; i < p.size(); ++i) p[i] = 0.3f * std::sin(static_cast<float>(i) * 0.01f);
  return p;
}

void BM_CaptureCallbackPerPacket(benchmark::State& state) {
  test::TempDir dir;
  platform::CaptureSession session;
  auto writer = platform::WavWriter::create(dir / "bench.wav", k_channels, 48000);
  if (!writer) return state.SkipWithError("cannot create the WAV file");
  session.writer.emplace(std::move(*writer));
  app::VoiceCaptureState turn;
  // The turn's buffer is already full (the costliest case: old samples drop).
  turn.add_chunk(std::vector<std::int16_t>(app::k_max_turn_samples, 10));
  float level = 0.0f;
  platform::AudioListener listener = [&](platform::AudioChunk chunk) { level = turn.add_chunk(chunk.samples); };
  const auto p = packet();
  for (auto _ : state) {
    platform::StreamCapture::on_input_samples(session, p, k_channels, 48000, listener);
    benchmark::DoNotOptimize(level);
  }
}
BENCHMARK(BM_CaptureCallbackPerPacket)->Unit(benchmark::kMicrosecond);

void BM_CopyPacket(benchmark::State& state) {
  const auto p = packet();
  std::vector<float> out(p.size());
  for (auto _ : state) {
    std::memcpy(out.data(), p.data(), p.size() * sizeof(float));
    benchmark::DoNotOptimize(out.data());
  }
}
BENCHMARK(BM_CopyPacket)->Unit(benchmark::kMicrosecond);

}  // namespace

BENCHMARK_MAIN();
