#include "platform/linux/audio_pulse.h"

#include <pulse/error.h>
#include <pulse/introspect.h>
#include <pulse/mainloop.h>
#include <pulse/simple.h>

#include <atomic>
#include <chrono>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>

#include "platform/audio_stream_capture.h"
#include "util/clock.h"
#include "util/fs.h"
#include "util/runtime.h"

namespace tallowmere::platform::linux_audio {
namespace {

constexpr const char* k_app_name = "Tallowmere";
constexpr int k_connect_timeout_ms = 3000;

struct SourceInfo {
  std::string name;
  pa_sample_spec spec{};
};

// A short-lived connection to the sound server for the two questions we ask
// it (which source is the default, and what its format is).
class PulseQuery {
 public:
  PulseQuery() {
    loop_ = pa_mainloop_new();
    if (loop_ == nullptr) return;
    context_ = pa_context_new(pa_mainloop_get_api(loop_), k_app_name);
    if (context_ == nullptr) return;
    if (pa_context_connect(context_, nullptr, PA_CONTEXT_NOAUTOSPAWN, nullptr) < 0) return;
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(k_connect_timeout_ms);
    while (std::chrono::steady_clock::now() < deadline) {
      const auto state = pa_context_get_state(context_);
      if (state == PA_CONTEXT_READY) {
        ready_ = true;
        return;
      }
      if (!PA_CONTEXT_IS_GOOD(state)) return;
      if (pa_mainloop_iterate(loop_, 1, nullptr) < 0) return;
    }
  }
  ~PulseQuery() {
    if (context_ != nullptr) {
      pa_context_disconnect(context_);
      pa_context_unref(context_);
    }
    if (loop_ != nullptr) pa_mainloop_free(loop_);
  }
  PulseQuery(const PulseQuery&) = delete;
  PulseQuery& operator=(const PulseQuery&) = delete;

  bool ready() const { return ready_; }
  std::string error() const {
    return context_ == nullptr ? "no sound server" : pa_strerror(pa_context_errno(context_));
  }

  std::optional<std::string> default_source() {
    struct Result { bool done = false; std::optional<std::string> name; } result;
    auto* op = pa_context_get_server_info(
        context_,
        [](pa_context*, const pa_server_info* info, void* user) {
          auto* r = static_cast<Result*>(user);
          if (info != nullptr && info->default_source_name != nullptr && info->default_source_name[0] != '\0') {
            r->name = info->default_source_name;
          }
          r->done = true;
        },
        &result);
    if (!wait(op, result.done)) return std::nullopt;
    return result.name;
  }

  std::optional<SourceInfo> source(const std::string& name) {
    struct Result { bool done = false; std::optional<SourceInfo> info; } result;
    auto* op = pa_context_get_source_info_by_name(
        context_, name.c_str(),
        [](pa_context*, const pa_source_info* info, int eol, void* user) {
          auto* r = static_cast<Result*>(user);
          if (eol != 0 || info == nullptr) {
            r->done = true;
            return;
          }
          r->info = SourceInfo{info->name != nullptr ? info->name : "", info->sample_spec};
        },
        &result);
    if (!wait(op, result.done)) return std::nullopt;
    return result.info;
  }

 private:
  bool wait(pa_operation* op, const bool& done) {
    if (op == nullptr) return false;
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(k_connect_timeout_ms);
    while (!done && pa_operation_get_state(op) == PA_OPERATION_RUNNING &&
           std::chrono::steady_clock::now() < deadline) {
      if (pa_mainloop_iterate(loop_, 1, nullptr) < 0) break;
    }
    pa_operation_unref(op);
    return done;
  }

  pa_mainloop* loop_ = nullptr;
  pa_context* context_ = nullptr;
  bool ready_ = false;
};

InputConfig config_for(const pa_sample_spec& spec) {
  InputConfig config;
  config.channels = spec.channels;
  config.sample_rate = spec.rate;
  switch (spec.format) {
    case PA_SAMPLE_FLOAT32NE: config.format = SampleFormat::F32; break;
    case PA_SAMPLE_S16NE: config.format = SampleFormat::I16; break;
    default: config.format = SampleFormat::F32; break;  // the server converts
  }
  config.format_name = pa_sample_format_to_string(spec.format) ? pa_sample_format_to_string(spec.format) : "unknown";
  return config;
}

class PulseInputStream final : public InputStream {
 public:
  PulseInputStream(pa_simple* stream, InputConfig config, DataCallback on_data, ErrorCallback on_error)
      : stream_(stream), config_(std::move(config)), on_data_(std::move(on_data)), on_error_(std::move(on_error)) {}
  ~PulseInputStream() override {
    stop_.store(true);
    if (thread_.joinable()) thread_.join();
    pa_simple_free(stream_);
  }

  std::expected<void, std::string> start() override {
    try {
      thread_ = std::thread([this] { run(); });
    } catch (const std::exception& e) {
      return std::unexpected(std::string(e.what()));
    }
    return {};
  }

 private:
  void run() {
    set_thread_name("tallowmere-audio-input");
    const std::size_t frames = std::max<std::uint32_t>(1, config_.sample_rate / 100);  // 10 ms packets
    const std::size_t samples = frames * config_.channels;
    const std::size_t width = config_.format == SampleFormat::I16 ? 2 : 4;
    std::vector<unsigned char> buffer(samples * width);
    while (!stop_.load()) {
      int error = 0;
      if (pa_simple_read(stream_, buffer.data(), buffer.size(), &error) < 0) {
        on_error_(pa_strerror(error));
        return;  // the source went away; the recording keeps what it has
      }
      on_data_(RawPacket{config_.format, buffer.data(), samples});
    }
  }

  pa_simple* stream_;
  InputConfig config_;
  DataCallback on_data_;
  ErrorCallback on_error_;
  std::atomic<bool> stop_{false};
  std::thread thread_;
};

class PulseInputDevice final : public InputDevice {
 public:
  explicit PulseInputDevice(std::string name) : name_(std::move(name)) {}

  std::expected<InputConfig, std::string> default_config() override {
    PulseQuery query;
    if (!query.ready()) return std::unexpected(query.error());
    auto info = query.source(name_);
    if (!info) return std::unexpected(fmt::format("source {} not found", name_));
    if (!pa_sample_spec_valid(&info->spec)) return std::unexpected("invalid sample specification");
    return config_for(info->spec);
  }

  std::expected<std::unique_ptr<InputStream>, std::string> build_stream(const InputConfig& config,
                                                                       DataCallback on_data,
                                                                       ErrorCallback on_error) override {
    pa_sample_spec spec{};
    spec.format = config.format == SampleFormat::I16 ? PA_SAMPLE_S16NE : PA_SAMPLE_FLOAT32NE;
    spec.rate = config.sample_rate;
    spec.channels = static_cast<std::uint8_t>(config.channels);
    if (!pa_sample_spec_valid(&spec)) return std::unexpected("invalid sample specification");
    pa_buffer_attr attr{};
    attr.maxlength = static_cast<std::uint32_t>(-1);
    attr.fragsize = static_cast<std::uint32_t>(pa_usec_to_bytes(10'000, &spec));
    int error = 0;
    pa_simple* stream =
        pa_simple_new(nullptr, k_app_name, PA_STREAM_RECORD, name_.c_str(), "voice turn", &spec, nullptr, &attr, &error);
    if (stream == nullptr) return std::unexpected(std::string(pa_strerror(error)));
    return std::make_unique<PulseInputStream>(stream, config, std::move(on_data), std::move(on_error));
  }

 private:
  std::string name_;
};

class PulseInputLayer final : public AudioInputLayer {
 public:
  std::shared_ptr<InputDevice> default_device() override {
    PulseQuery query;
    if (!query.ready()) return nullptr;
    auto name = query.default_source();
    if (!name) return nullptr;
    return std::make_shared<PulseInputDevice>(*name);
  }
};

}  // namespace

std::shared_ptr<AudioInputLayer> make_pulse_input_layer() { return std::make_shared<PulseInputLayer>(); }

std::unique_ptr<AudioCapture> make_audio_capture(std::shared_ptr<AudioInputLayer> layer) {
  return std::make_unique<StreamCapture>(
      std::move(layer), []() -> std::expected<std::filesystem::path, std::string> { return fs::private_temp_dir(); },
      system_clock());
}

std::unique_ptr<MicrophoneBackend> make_microphone_backend(std::shared_ptr<AudioInputLayer> layer) {
  return std::make_unique<LayerMicrophone>(std::move(layer));
}

}  // namespace tallowmere::platform::linux_audio
