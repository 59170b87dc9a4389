// The wearable's audio for the running voice turn: Opus packets put back
// together from their notification fragments and decoded (or 8-bit PCM
// taken as it is) into 16 kHz mono samples, written to the turn's temporary
// WAV file for the final transcription, kept (the newest 20 s) for the
// live partials, and measured for the silence watchdog.
#pragma once

#include <atomic>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "wearable/gatt.h"

namespace tallowmere::wearable {

inline constexpr std::size_t k_recent_samples = 320000;   // 20 s at 16 kHz
inline constexpr int k_opus_frame_size = 1280;            // samples per decode, 80 ms
// A packet still growing past this is no Opus packet; it is dropped.
inline constexpr std::size_t k_max_pending_packet = 64 * 1024;

// The level of a block: its RMS in dBFS mapped from [-50, 0] onto [0, 1].
float block_level(std::span<const float> samples);

class OmiBridge {
 public:
  // `temp_dir` gives the private folder the turn's recording goes to.
  explicit OmiBridge(std::function<std::expected<std::filesystem::path, std::string>()> temp_dir);
  ~OmiBridge();
  OmiBridge(const OmiBridge&) = delete;
  OmiBridge& operator=(const OmiBridge&) = delete;

  void set_level_sink(std::function<void(float)> sink);

  // Opens intake for a new turn decoding `codec` (what the latest audio
  // frame carried); whatever the last turn left is dropped.
  void turn_start(AudioCodec codec);
  // One audio notification; ignored while intake is closed.
  void take_audio_frame(std::span<const std::uint8_t> frame);
  // Closes intake and the recording: its path when samples reached it; an
  // empty recording is deleted. Nothing when intake was not open.
  std::optional<std::filesystem::path> finish_audio_stream();
  // A copy of the newest samples (at most 20 s).
  std::vector<float> snapshot_samples() const;

  bool audio_active() const { return audio_active_.load(); }
  std::uint64_t frame_count() const { return frame_count_.load(); }

 private:
  struct State;
  std::span<const float> decode_packet(std::span<const std::uint8_t> packet);
  void keep_recent(std::span<const float> block);

  std::function<std::expected<std::filesystem::path, std::string>()> temp_dir_;
  mutable std::mutex mutex_;
  std::unique_ptr<State> state_;
  std::atomic<bool> audio_active_{false};
  std::atomic<std::uint64_t> frame_count_{0};
  std::mutex level_mutex_;
  std::function<void(float)> level_sink_;
};

}  // namespace tallowmere::wearable
