/*
 * Plays a WAV file or silence through the audio input interface, from a thread owned by each
 * stream. The layer holds the script and the next file under a mutex; a device copies them when
 * asked for its configuration and again when it builds a stream. Reading the configuration leaves
 * the file in place, while building a stream consumes it, so the configuration has to be read
 * first to match the file. The stream then cuts the samples into 10 ms packets, converts them to
 * the configured format and hands them to the data callback.
 */
#include "platform/sim/audio_sim.h"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <span>
#include <thread>
#include <vector>

#include "platform/audio_wav.h"

namespace tallowmere::platform::sim {
namespace {

constexpr auto k_packet = std::chrono::milliseconds(10);

// Picks the format the simulated device reports. 8-bit files are presented as U16, and everything
// else that is not 16-bit integer, such as 24-bit or float, as F32.
SampleFormat device_format(const WavInfo& info) {
  if (info.kind == WavSampleKind::Int && info.bits_per_sample == 16) return SampleFormat::I16;
  if (info.kind == WavSampleKind::Int && info.bits_per_sample == 8) return SampleFormat::U16;
  return SampleFormat::F32;
}

std::string format_name(SampleFormat f) {
  switch (f) {
    case SampleFormat::F32: return "f32";
    case SampleFormat::I16: return "i16";
    case SampleFormat::U16: return "u16";
    case SampleFormat::Other: break;
  }
  return "i24";
}

class SimInputStream final : public InputStream {
 public:
  SimInputStream(std::shared_ptr<Clock> clock, SimMicrophoneScript script, InputConfig config,
                 std::vector<float> samples, DataCallback on_data, ErrorCallback on_error,
                 std::atomic<std::size_t>& started_counter)
      : clock_(std::move(clock)), script_(std::move(script)), config_(std::move(config)),
        samples_(std::move(samples)), on_data_(std::move(on_data)), on_error_(std::move(on_error)),
        started_counter_(started_counter) {}

  // Joining ensures that no callback runs once the stream is gone; it can wait for a packet's
  // sleep to finish. A callback must not destroy its own stream, since the thread would then join
  // itself.
  ~SimInputStream() override {
    stop_.store(true);
    if (thread_.joinable()) thread_.join();
  }

  // Call at most once per stream: assigning to thread_ while it is still joinable terminates the
  // process. A scripted start error is returned before the stream is counted.
  std::expected<void, std::string> start() override {
    if (script_.start_error) return std::unexpected(*script_.start_error);
    started_counter_.fetch_add(1);
    thread_ = std::thread([this] { run(); });
    return {};
  }

 private:
  // Integer packets point into a buffer that the next packet overwrites, so the callback must use
  // the data before it returns. The size counts samples over all channels, not frames.
  void deliver(std::span<const float> packet) {
    RawPacket raw{config_.format, nullptr, packet.size()};
    switch (config_.format) {
      case SampleFormat::I16: {
        i16_.resize(packet.size());
        for (std::size_t i = 0; i < packet.size(); ++i) {
          // NaN would pass through clamp and has no defined result in lround, so non-finite
          // samples become silence. 0.5 gives 16383.5, which rounds to 16384.
          const float s = std::isfinite(packet[i]) ? std::clamp(packet[i], -1.0f, 1.0f) : 0.0f;
          i16_[i] = static_cast<std::int16_t>(std::lround(s * 32767.0f));
        }
        raw.data = i16_.data();
        break;
      }
      case SampleFormat::U16: {
        u16_.resize(packet.size());
        for (std::size_t i = 0; i < packet.size(); ++i) {
          const float s = std::isfinite(packet[i]) ? std::clamp(packet[i], -1.0f, 1.0f) : 0.0f;
          // Shifts -1..1 to 0..65535, so silence sits in the middle: 0.0 gives 32767.5, which
          // rounds to 32768.
          u16_[i] = static_cast<std::uint16_t>(std::lround((s + 1.0f) / 2.0f * 65535.0f));
        }
        raw.data = u16_.data();
        break;
      }
      default: raw.data = packet.data(); break;
    }
    on_data_(raw);
  }

  void run() {
    // One hundredth of a second per channel: 48000 Hz stereo gives 480 frames, or 960 samples. The
    // minimum of 1 keeps rates below 100 Hz from producing empty packets that never advance
    // through the file.
    const std::size_t frame = std::max<std::size_t>(1, config_.sample_rate / 100);
    const std::size_t packet_samples = frame * config_.channels;
    const std::vector<float> silence(packet_samples, 0.0f);
    std::size_t fast_silence_left =
        samples_.empty() ? static_cast<std::size_t>(script_.fast_silence_ms / 10) : 0;
    std::size_t offset = 0;
    std::size_t packets = 0;
    auto next = clock_->instant();
    while (!stop_.load()) {
      // Tested before delivery, so 3 means exactly three packets and then the error, and 0 means
      // the error comes first.
      if (script_.disappear_after_packets && packets >= *script_.disappear_after_packets) {
        on_error_("device disconnected");
        return;  // the device is gone: no packet follows
      }
      if (offset < samples_.size()) {
        // The last packet of a file may be short: 1000 mono samples at 48000 Hz go out as 480, 480
        // and 40.
        const std::size_t n = std::min(packet_samples, samples_.size() - offset);
        deliver(std::span<const float>(samples_).subspan(offset, n));
        offset += n;
      } else if (script_.realtime) {
        deliver(silence);
      } else if (fast_silence_left > 0) {
        deliver(silence);
        --fast_silence_left;
      } else {
        return;  // fast mode: the file is over
      }
      ++packets;
      if (script_.realtime) {
        // Deadlines advance from the start time, not from the end of the last callback, so a slow
        // callback is caught up instead of adding drift.
        next += k_packet;
        const auto wait = std::chrono::duration_cast<std::chrono::milliseconds>(next - clock_->instant());
        if (wait.count() > 0) clock_->sleep_for(wait);
      }
    }
  }

  std::shared_ptr<Clock> clock_;
  SimMicrophoneScript script_;
  InputConfig config_;
  std::vector<float> samples_;
  DataCallback on_data_;
  ErrorCallback on_error_;
  std::atomic<std::size_t>& started_counter_;
  std::vector<std::int16_t> i16_;
  std::vector<std::uint16_t> u16_;
  std::atomic<bool> stop_{false};
  std::thread thread_;
};

}  // namespace

class SimInputDevice final : public InputDevice {
 public:
  explicit SimInputDevice(SimAudioInputLayer& layer) : layer_(layer) {}

  std::expected<InputConfig, std::string> default_config() override {
    SimMicrophoneScript script;
    std::optional<std::filesystem::path> wav;
    {
      std::lock_guard lock(layer_.mutex_);
      script = layer_.script_;
      wav = layer_.next_wav_;
    }
    if (script.config_error) return std::unexpected(*script.config_error);
    InputConfig config;
    if (wav) {
      auto info = read_wav_header(*wav);
      if (!info) return std::unexpected(info.error());
      config = {info->channels, info->sample_rate, device_format(*info), {}};
    } else {
      config = {script.silence_channels, script.silence_rate, SampleFormat::F32, {}};
    }
    // Overrides the format before the name is derived, so that the two agree.
    if (script.unsupported_format) config.format = SampleFormat::Other;
    config.format_name = format_name(config.format);
    return config;
  }

  // The samples are neither resampled nor remixed to fit config, so pass the one that
  // default_config returned for the same file.
  std::expected<std::unique_ptr<InputStream>, std::string> build_stream(const InputConfig& config,
                                                                       DataCallback on_data,
                                                                       ErrorCallback on_error) override {
    SimMicrophoneScript script;
    std::optional<std::filesystem::path> wav;
    {
      std::lock_guard lock(layer_.mutex_);
      script = layer_.script_;
      // Taken before the build error is checked, so a failed build uses up the file too.
      wav.swap(layer_.next_wav_);  // the file belongs to this recording only
    }
    if (script.build_error) return std::unexpected(*script.build_error);
    std::vector<float> samples;
    if (wav) {
      auto audio = read_wav(*wav);
      if (!audio) return std::unexpected(audio.error());
      samples = std::move(audio->samples);
    }
    return std::make_unique<SimInputStream>(layer_.clock_, script, config, std::move(samples), std::move(on_data),
                                            std::move(on_error), layer_.streams_started_);
  }

 private:
  SimAudioInputLayer& layer_;
};

SimAudioInputLayer::SimAudioInputLayer(std::shared_ptr<Clock> clock) : clock_(std::move(clock)) {}

void SimAudioInputLayer::set_next_wav(std::optional<std::filesystem::path> wav) {
  std::lock_guard lock(mutex_);
  next_wav_ = std::move(wav);
}

// A stream keeps the copy it was built with, so a new script does not affect one that already
// exists.
void SimAudioInputLayer::set_script(SimMicrophoneScript script) {
  std::lock_guard lock(mutex_);
  script_ = std::move(script);
}

SimMicrophoneScript SimAudioInputLayer::script() const {
  std::lock_guard lock(mutex_);
  return script_;
}

std::shared_ptr<InputDevice> SimAudioInputLayer::default_device() {
  {
    std::lock_guard lock(mutex_);
    if (script_.no_device) return nullptr;
  }
  // The device refers to the layer, which outlives every recording.
  return std::make_shared<SimInputDevice>(*this);
}

}  // namespace tallowmere::platform::sim
