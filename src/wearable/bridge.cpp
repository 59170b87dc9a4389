#include "wearable/bridge.h"

#include <opus.h>

#include <algorithm>
#include <cmath>
#include <limits>
#include <system_error>
#include <utility>

#include "platform/audio_wav.h"
#include "util/log.h"
#include "util/uuid.h"

namespace tallowmere::wearable {

namespace {

constexpr std::string_view k_target = "omi";
constexpr std::uint32_t k_rate = 16000;
// The recording is read only once the turn is over: samples are gathered
// (about 4 s of them) for fewer, larger writes, rather than a write every
// few packets.
constexpr std::size_t k_recording_buffer = 256 * 1024;

struct DecoderDeleter {
  void operator()(OpusDecoder* decoder) const { opus_decoder_destroy(decoder); }
};

}  // namespace

struct OmiBridge::State {
  std::vector<std::uint8_t> pending_packet;
  // The packet being decoded, kept so that its storage is reused.
  std::vector<std::uint8_t> complete_packet;
  std::optional<std::uint16_t> pending_id;
  // The newest samples (at most 20 s) in a ring: `recent_start` is the
  // oldest, `recent_size` how many there are. Nothing moves as it fills.
  std::vector<float> recent_samples;
  std::size_t recent_start = 0;
  std::size_t recent_size = 0;
  std::unique_ptr<OpusDecoder, DecoderDeleter> decoder;
  std::vector<float> decode_buffer;
  std::vector<float> pcm_buffer;
  std::uint64_t attempts = 0, ok = 0, errors = 0;
  std::optional<platform::WavWriter> wav_writer;
  std::optional<std::filesystem::path> wav_path;
  bool wrote_samples = false;
  AudioCodec codec = AudioCodec::Pcm8;
};

float block_level(std::span<const float> samples) {
  if (samples.empty()) return 0.0f;
  // Eight running sums in float: independent lanes the compiler turns into
  // one vector; a block is a few hundred samples in [-1, 1], far from where
  // float's precision would matter to a level meter.
  constexpr std::size_t k_lanes = 8;
  float sums[k_lanes] = {};
  std::size_t i = 0;
  for (; i + k_lanes <= samples.size(); i += k_lanes) {
    for (std::size_t k = 0; k < k_lanes; ++k) sums[k] += samples[i + k] * samples[i + k];
  }
  for (; i < samples.size(); ++i) sums[0] += samples[i] * samples[i];
  double sum = 0.0;
  for (float lane : sums) sum += lane;
  const double rms = std::sqrt(sum / static_cast<double>(samples.size()));
  const double db = 20.0 * std::log10(std::max(rms, 1e-6));
  const double level = (db + 50.0) / 50.0;
  if (std::isnan(level)) return 0.0f;
  return static_cast<float>(std::clamp(level, 0.0, 1.0));
}

OmiBridge::OmiBridge(std::function<std::expected<std::filesystem::path, std::string>()> temp_dir)
    : temp_dir_(std::move(temp_dir)), state_(std::make_unique<State>()) {}

OmiBridge::~OmiBridge() {
  // A recording still open belongs to nobody now.
  if (auto path = finish_audio_stream()) {
    std::error_code ec;
    std::filesystem::remove(*path, ec);
  }
}

void OmiBridge::set_level_sink(std::function<void(float)> sink) {
  std::lock_guard lock(level_mutex_);
  level_sink_ = std::move(sink);
}

void OmiBridge::turn_start(AudioCodec codec) {
  log::info(k_target, fmt::format("bridge: turn start (codec={})", to_string(codec)));
  log::info(k_target, fmt::format("audio: start (codec={})", to_string(codec)));
  std::optional<std::filesystem::path> path;
  if (auto dir = temp_dir_ ? temp_dir_() : std::expected<std::filesystem::path, std::string>(std::unexpected("none"))) {
    path = *dir / fmt::format("omi-{}.wav", uuid_v4());
  } else {
    log::error(k_target, fmt::format("audio: wav create failed: {}", dir.error()));
  }
  {
    std::lock_guard lock(mutex_);
    auto fresh = std::make_unique<State>();
    // What the previous turn left: its writer is closed with its header
    // completed; a recording nobody took is removed.
    if (state_->wav_writer) (void)state_->wav_writer->finalize();
    if (state_->wav_path && !state_->wrote_samples) {
      std::error_code ec;
      std::filesystem::remove(*state_->wav_path, ec);
    }
    fresh->codec = codec;
    fresh->wav_path = std::move(path);
    state_ = std::move(fresh);
  }
  frame_count_.store(0);
  audio_active_.store(true);
}

std::span<const float> OmiBridge::decode_packet(std::span<const std::uint8_t> packet) {
  State& s = *state_;
  if (!s.decoder) {
    int error = OPUS_OK;
    OpusDecoder* made = opus_decoder_create(static_cast<opus_int32>(k_rate), 1, &error);
    if (made == nullptr || error != OPUS_OK) {
      if (made) opus_decoder_destroy(made);
      log::error(k_target, fmt::format("audio: opus decoder init failed: {}", opus_strerror(error)));
      return {};
    }
    s.decoder.reset(made);
    s.decode_buffer.assign(static_cast<std::size_t>(k_opus_frame_size), 0.0f);
    s.attempts = s.ok = s.errors = 0;
    log::info(k_target, "audio: opus decoder ready (16k mono)");
  }
  ++s.attempts;
  if (packet.empty()) return {};
  if (packet.size() > static_cast<std::size_t>(std::numeric_limits<opus_int32>::max())) {
    ++s.errors;
    log::debug(k_target, "opus packet invalid: too long");
    return {};
  }
  const int n = opus_decode_float(s.decoder.get(), packet.data(), static_cast<opus_int32>(packet.size()),
                                  s.decode_buffer.data(), k_opus_frame_size, 0);
  if (n < 0) {
    ++s.errors;
    log::debug(k_target, fmt::format("opus decode err: {}", opus_strerror(n)));
    return {};
  }
  ++s.ok;
  return std::span<const float>(s.decode_buffer).first(static_cast<std::size_t>(n));
}

void OmiBridge::take_audio_frame(std::span<const std::uint8_t> frame) {
  if (!audio_active_.load()) return;
  ++frame_count_;
  float level = 0.0f;
  {
    std::lock_guard lock(mutex_);
    State& s = *state_;
    // Points into the state's own buffers: nothing is allocated per packet.
    std::span<const float> block;
    if (s.codec == AudioCodec::Pcm8) {
      s.pcm_buffer.clear();
      for (std::uint8_t b : frame) s.pcm_buffer.push_back(static_cast<float>(static_cast<std::int8_t>(b)) / 127.0f);
      block = s.pcm_buffer;
    } else {
      if (frame.size() < 3) return;
      const auto id = static_cast<std::uint16_t>(frame[0] | (frame[1] << 8));
      const auto fragment = frame.subspan(3);
      if (!s.pending_id || *s.pending_id == id) {
        if (s.pending_packet.size() + fragment.size() > k_max_pending_packet) {
          // A sender that never moves on to a new id is not sending Opus;
          // what it sent so far is dropped rather than kept growing.
          log::debug(k_target, "opus packet invalid: too long");
          ++s.errors;
          s.pending_packet.clear();
        }
        s.pending_packet.insert(s.pending_packet.end(), fragment.begin(), fragment.end());
        s.pending_id = id;
        return;
      }
      std::swap(s.complete_packet, s.pending_packet);
      s.pending_packet.assign(fragment.begin(), fragment.end());
      s.pending_id = id;
      block = decode_packet(s.complete_packet);
    }
    if (block.empty()) return;

    if (!s.wav_writer && s.wav_path) {
      // Created exclusively, readable by this user only, in the private
      // temporary folder.
      auto made =
          platform::WavWriter::create(*s.wav_path, 1, k_rate, platform::WavLayout::Extensible, k_recording_buffer);
      if (made) {
        s.wav_writer.emplace(std::move(*made));
      } else {
        log::error(k_target, fmt::format("audio: wav create failed: {}", made.error()));
      }
    }
    if (s.wav_writer) {
      if (auto written = s.wav_writer->write_clamped(block); !written) {
        log::error(k_target, fmt::format("audio: wav write failed: {}", written.error()));
      } else {
        s.wrote_samples = true;
      }
    }
    keep_recent(block);
    level = block_level(block);
  }
  std::lock_guard lock(level_mutex_);
  if (level_sink_) level_sink_(level);
}

std::optional<std::filesystem::path> OmiBridge::finish_audio_stream() {
  if (!audio_active_.exchange(false)) return std::nullopt;
  std::lock_guard lock(mutex_);
  State& s = *state_;
  auto path = std::exchange(s.wav_path, std::nullopt);
  auto writer = std::exchange(s.wav_writer, std::nullopt);
  log::info(k_target, fmt::format("audio: stop (captured={} frames={} opus_attempts={} opus_ok={} opus_err={})",
                                  s.wrote_samples, frame_count_.load(), s.attempts, s.ok, s.errors));
  if (s.attempts > 0 && s.ok == 0) {
    log::warn(k_target, fmt::format("audio: opus decoder produced 0 samples across {} packets — codec mismatch or "
                                    "corrupt payload",
                                    s.attempts));
  }
  if (writer) {
    if (auto done = writer->finalize(); !done) {
      log::error(k_target, fmt::format("audio: wav finalize failed: {}", done.error()));
    }
    writer.reset();
  }
  if (!s.wrote_samples) {
    if (path) {
      std::error_code ec;
      std::filesystem::remove(*path, ec);
    }
    return std::nullopt;
  }
  return path;
}

// Appends `block` to the ring of newest samples; past 20 s the oldest go.
void OmiBridge::keep_recent(std::span<const float> block) {
  State& s = *state_;
  if (s.recent_samples.size() != k_recent_samples) s.recent_samples.assign(k_recent_samples, 0.0f);
  if (block.size() > k_recent_samples) block = block.last(k_recent_samples);
  // Where the next sample goes, and how many fit before the ring wraps.
  std::size_t at = (s.recent_start + s.recent_size) % k_recent_samples;
  std::size_t left = block.size();
  const float* from = block.data();
  while (left > 0) {
    const std::size_t n = std::min(left, k_recent_samples - at);
    std::copy_n(from, n, s.recent_samples.begin() + static_cast<long>(at));
    from += n;
    left -= n;
    at = (at + n) % k_recent_samples;
  }
  const std::size_t total = s.recent_size + block.size();
  if (total > k_recent_samples) {
    s.recent_start = (s.recent_start + (total - k_recent_samples)) % k_recent_samples;
    s.recent_size = k_recent_samples;
  } else {
    s.recent_size = total;
  }
}


std::vector<float> OmiBridge::snapshot_samples() const {
  std::lock_guard lock(mutex_);
  const State& s = *state_;
  std::vector<float> out;
  out.reserve(s.recent_size);
  const std::size_t first = std::min(s.recent_size, s.recent_samples.size() - s.recent_start);
  out.insert(out.end(), s.recent_samples.begin() + static_cast<long>(s.recent_start),
             s.recent_samples.begin() + static_cast<long>(s.recent_start + first));
  out.insert(out.end(), s.recent_samples.begin(), s.recent_samples.begin() + static_cast<long>(s.recent_size - first));
  return out;
}

}  // namespace tallowmere::wearable
