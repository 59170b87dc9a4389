// The wearable's audio per Opus packet: the bridge (fragments put back
// together, decode, the turn's WAV file, the recent-sample buffer, the level
// and the level sink) against a bare opus_decode_float of the same packets,
// the two paired in the same iterations. Target: at most 1.10x. And a stream at real time through the simulated
// radio and the link into the bridge: every packet sent is decoded.
#include <benchmark/benchmark.h>
#include <opus.h>

#include <stdlib.h>
#include <time.h>

#include <chrono>
#include <cmath>
#include <condition_variable>
#include <mutex>
#include <thread>

#include "platform/audio_wav.h"
#include "platform/sim/ble_sim.h"
#include "support/speech_fixtures.h"
#include "support/temp_dir.h"
#include "wearable/bridge.h"
#include "wearable/link.h"

namespace {

using namespace tallowmere;

constexpr int k_rate = 16000;
constexpr int k_packet_samples = 320;  // 20 ms, as the wearable sends them

// Some seconds of espeak speech (a tone when espeak is missing), as a
// 16 kHz mono WAV file.
std::filesystem::path speech_file(const test::TempDir& dir) {
  if (auto wav = test::speak_to_wav(dir / "speech.wav",
                                    "The quick brown fox jumps over the lazy dog, then it runs away into the woods "
                                    "and nobody sees it again for a very long time.",
                                    k_rate, 1)) {
    return *wav;
  }
  const auto path = dir / "tone.wav";
  if (auto writer = platform::WavWriter::create(path, 1, k_rate)) {
    for (int i = 0; i < k_rate * 8; ++i) (void)writer->write_sample(0.3f * std::sin(static_cast<float>(i) * 0.07f));
    (void)writer->finalize();
  }
  return path;
}

std::vector<float> speech_samples(const test::TempDir& dir) {
  auto audio = platform::read_wav(speech_file(dir));
  return audio ? audio->samples : std::vector<float>{};
}

struct Packets {
  // One Opus packet per 20 ms, and the same packets as the wearable's
  // notifications (2-byte id, a byte the receiver skips, the payload).
  std::vector<std::vector<std::uint8_t>> opus;
  std::vector<std::vector<std::vector<std::uint8_t>>> notifications;
};

const Packets& packets() {
  static const Packets made = [] {
    test::TempDir dir;
    Packets out;
    out.notifications = platform::sim::opus_notifications(speech_samples(dir), 1);
    for (const auto& notes : out.notifications) {
      auto& packet = out.opus.emplace_back();
      for (const auto& note : notes) packet.insert(packet.end(), note.begin() + 3, note.end());
    }
    return out;
  }();
  return made;
}

// CPU time of the calling thread, kernel time included (the recording's
// writes are the bridge's cost too).
std::int64_t thread_cpu_ns() {
  timespec ts{};
  ::clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
  return static_cast<std::int64_t>(ts.tv_sec) * 1'000'000'000 + ts.tv_nsec;
}

// A folder on tmpfs, as the program's private temporary folder is in a
// desktop session (under XDG_RUNTIME_DIR); removed with its content.
class TmpfsDir {
 public:
  TmpfsDir() {
    char name[] = "/dev/shm/tallowmere-bench-XXXXXX";
    if (::mkdtemp(name) != nullptr) path_ = name;
  }
  ~TmpfsDir() {
    std::error_code ignored;
    if (!path_.empty()) std::filesystem::remove_all(path_, ignored);
  }
  const std::filesystem::path& path() const { return path_; }

 private:
  std::filesystem::path path_;
};

constexpr std::size_t k_batch = 50;  // 1 s of audio

// The bridge against a bare opus_decode_float of the same packets, paired:
// every iteration takes the next 50 packets through both, in alternating
// order, each timed by the thread's CPU clock, so that frequency and cache
// swings fall on both alike. `bare_us` and `bridge_us` are per packet,
// `ratio` is bridge / bare; the iteration's time is the bridge's.
// First argument 1: the turn is already longer than 20 s, so every packet
// also replaces the oldest samples. Second argument: the recording on disk
// (0), on tmpfs (1), or none (2: the turn's folder cannot be had), to tell
// the file's share.
void BM_BridgeAgainstBare(benchmark::State& state) {
  const auto& p = packets();
  if (p.opus.empty()) return state.SkipWithError("no packets");
  test::TempDir disk;
  TmpfsDir tmpfs;
  const std::filesystem::path folder = state.range(1) == 1 ? tmpfs.path() : disk.path();
  if (folder.empty()) return state.SkipWithError("no tmpfs at /dev/shm");
  wearable::OmiBridge bridge([&]() -> std::expected<std::filesystem::path, std::string> {
    if (state.range(1) == 2) return std::unexpected("no folder");
    return folder;
  });
  float last_level = 0.0f;
  bridge.set_level_sink([&](float level) { last_level = level; });
  bridge.turn_start(wearable::AudioCodec::Opus);
  std::size_t i = 0;
  auto feed = [&] {
    for (const auto& note : p.notifications[i]) bridge.take_audio_frame(note);
    if (++i == p.notifications.size()) i = 0;
  };
  if (state.range(0) == 1) {
    const std::size_t fill = wearable::k_recent_samples / k_packet_samples + 10;
    for (std::size_t n = 0; n < fill; ++n) feed();
  }
  int error = 0;
  OpusDecoder* decoder = opus_decoder_create(k_rate, 1, &error);
  std::vector<float> pcm(static_cast<std::size_t>(wearable::k_opus_frame_size));
  std::size_t j = 0;
  auto bare = [&] {
    const auto& packet = p.opus[j];
    const int n = opus_decode_float(decoder, packet.data(), static_cast<opus_int32>(packet.size()), pcm.data(),
                                    wearable::k_opus_frame_size, 0);
    benchmark::DoNotOptimize(n);
    benchmark::DoNotOptimize(pcm.data());
    if (++j == p.opus.size()) j = 0;
  };
  std::int64_t bare_ns = 0, bridge_ns = 0;
  bool bare_first = true;
  for (auto _ : state) {
    const std::int64_t t0 = thread_cpu_ns();
    for (std::size_t k = 0; k < k_batch; ++k) bare_first ? bare() : feed();
    const std::int64_t t1 = thread_cpu_ns();
    for (std::size_t k = 0; k < k_batch; ++k) bare_first ? feed() : bare();
    const std::int64_t t2 = thread_cpu_ns();
    benchmark::DoNotOptimize(last_level);
    const std::int64_t bridge_part = bare_first ? t2 - t1 : t1 - t0;
    bare_ns += bare_first ? t1 - t0 : t2 - t1;
    bridge_ns += bridge_part;
    state.SetIterationTime(static_cast<double>(bridge_part) / 1e9);
    bare_first = !bare_first;
  }
  opus_decoder_destroy(decoder);
  (void)bridge.finish_audio_stream();
  const double packets_done = static_cast<double>(state.iterations() * k_batch);
  state.counters["bare_us"] = static_cast<double>(bare_ns) / packets_done / 1e3;
  state.counters["bridge_us"] = static_cast<double>(bridge_ns) / packets_done / 1e3;
  state.counters["ratio"] = bare_ns > 0 ? static_cast<double>(bridge_ns) / static_cast<double>(bare_ns) : 0.0;
  state.SetItemsProcessed(state.iterations() * static_cast<std::int64_t>(k_batch));
}
BENCHMARK(BM_BridgeAgainstBare)
    ->ArgsProduct({{0, 1}, {0, 1, 2}})
    ->UseManualTime()
    ->Unit(benchmark::kMicrosecond);

// Speech streamed at real time by the simulated wearable,
// through the link's notification pump and event sink into an open turn:
// `dropped` counts the packets that were sent and never decoded (the last
// one waits for a successor that never comes, as on the wearable).
void BM_RealTimeStream(benchmark::State& state) {
  test::TempDir dir;
  const auto wav = speech_file(dir);
  const auto audio = platform::read_wav(wav);
  if (!audio || audio->samples.empty()) return state.SkipWithError("no speech to stream");
  const auto& samples = audio->samples;
  auto central = std::make_shared<platform::sim::SimBleCentral>();
  central->add_device("AA:BB:CC:DD:EE:FF", "bench", 90);
  wearable::OmiBleLink link(central, {}, dir / "pairing.json");
  auto bridge = std::make_shared<wearable::OmiBridge>(
      [&]() -> std::expected<std::filesystem::path, std::string> { return dir.path(); });
  std::mutex mutex;
  std::condition_variable changed;
  bool connected = false;
  (void)link.set_event_sink([&](wearable::BleEvent event) {
    if (auto* audio = std::get_if<wearable::AudioEvent>(&event)) {
      bridge->take_audio_frame(audio->frame);
      std::lock_guard lock(mutex);
      changed.notify_all();
    } else if (std::holds_alternative<wearable::ConnectedEvent>(event)) {
      std::lock_guard lock(mutex);
      connected = true;
      changed.notify_all();
    }
  });
  (void)link.connect("AA:BB:CC:DD:EE:FF");
  {
    std::unique_lock lock(mutex);
    if (!changed.wait_for(lock, std::chrono::seconds(5), [&] { return connected; })) {
      return state.SkipWithError("the simulated wearable did not connect");
    }
  }
  const std::size_t sent = samples.size() / k_packet_samples + 1;  // with the closing packet
  std::size_t decoded = 0;
  for (auto _ : state) {
    bridge->turn_start(wearable::AudioCodec::Opus);
    if (!central->stream_audio("AA:BB:CC:DD:EE:FF", wav)) return state.SkipWithError("cannot stream");
    const auto deadline =
        std::chrono::steady_clock::now() + std::chrono::milliseconds(samples.size() * 1000 / k_rate + 3000);
    std::unique_lock lock(mutex);
    changed.wait_until(lock, deadline, [&] { return bridge->snapshot_samples().size() >= (sent - 1) * k_packet_samples; });
    lock.unlock();
    decoded = bridge->snapshot_samples().size() / k_packet_samples;
    if (auto path = bridge->finish_audio_stream()) std::filesystem::remove(*path);
  }
  state.counters["sent"] = static_cast<double>(sent);
  state.counters["dropped"] = static_cast<double>(sent - 1 - std::min(decoded, sent - 1));
}
BENCHMARK(BM_RealTimeStream)->Iterations(1)->UseRealTime()->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
