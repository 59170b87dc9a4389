/*
 * Records one voice turn at a time on a thread of its own, writing the device's samples to a WAV
 * file and handing 16 kHz chunks to a listener. start_recording publishes a shared session and
 * starts the thread, which opens the file, runs the input stream and sleeps until the stop flag is
 * set. The data callback reaches the file and the listener through that session. stop_recording
 * sets the flag and joins the thread before it gives out the path, so the file is no longer being
 * written by then. LayerMicrophone answers permission questions from the same device layer.
 */
#include "platform/audio_stream_capture.h"

#include <fmt/format.h>

#include <chrono>
#include <system_error>

#include "util/log.h"
#include "util/runtime.h"

namespace tallowmere::platform {
namespace {

constexpr std::string_view k_log_target = "audio";
// The longest sleep between two looks at the stop flag when no notification arrives.
constexpr auto k_stop_poll = std::chrono::milliseconds(50);

// Shared by the whole process, so two recordings that read the same clock value still get
// different file names; WavWriter::create refuses a name that exists.
std::atomic<std::uint64_t> g_recording_counter{0};

// Converts one packet in the stream's format to 32-bit floats.
std::vector<float> to_float(const RawPacket& packet) {
  std::vector<float> out(packet.samples);
  switch (packet.format) {
    case SampleFormat::F32: {
      const auto* p = static_cast<const float*>(packet.data);
      std::copy(p, p + packet.samples, out.begin());
      break;
    }
    case SampleFormat::I16: {
      const auto* p = static_cast<const std::int16_t*>(packet.data);
      // 32767 becomes 1.0 and −32768 falls just below −1.0; to_pcm16 clamps that for the listener.
      for (std::size_t i = 0; i < packet.samples; ++i) out[i] = static_cast<float>(p[i]) / 32767.0f;
      break;
    }
    case SampleFormat::U16: {
      const auto* p = static_cast<const std::uint16_t*>(packet.data);
      // Moves the unsigned range to −1 … 1: 0 becomes −1.0 and 65535 becomes 1.0.
      for (std::size_t i = 0; i < packet.samples; ++i) out[i] = static_cast<float>(p[i]) / 65535.0f * 2.0f - 1.0f;
      break;
    }
    case SampleFormat::Other: out.clear(); break;
  }
  return out;
}

// Thread body of one recording. Its failures come too late for start_recording to report, so they
// are logged; with no packet received, stop_recording then answers "no audio captured".
void run_capture_thread(std::filesystem::path path, std::shared_ptr<InputDevice> device, InputConfig config,
                        std::shared_ptr<CaptureSession> session, AudioListener listener) {
  set_thread_name("tallowmere-audio");
  {
    auto writer = WavWriter::create(path, config.channels, config.sample_rate);
    if (!writer) {
      log::error(k_log_target, "WAV writer create failed", {{"error", writer.error()}});
      return;
    }
    std::lock_guard lock(session->writer_mutex);
    session->writer.emplace(std::move(*writer));
  }
  // Takes the writer out under the lock but finalizes outside it, so the slow disk work does not
  // hold the mutex.
  auto finalize = [&session] {
    std::optional<WavWriter> writer;
    {
      std::lock_guard lock(session->writer_mutex);
      writer.swap(session->writer);
    }
    if (writer) (void)writer->finalize();
  };
  if (config.format == SampleFormat::Other) {
    log::error(k_log_target, "unsupported sample format", {{"other", config.format_name}});
    finalize();
    return;
  }
  const std::uint16_t channels = config.channels;
  const std::uint32_t rate = config.sample_rate;
  auto on_data = [session, listener, channels, rate](const RawPacket& packet) {
    const auto samples = to_float(packet);
    StreamCapture::on_input_samples(*session, samples, channels, rate, listener);
  };
  auto on_error = [](const std::string& error) {
    log::error(k_log_target, "input stream reported an error", {{"error", error}});
  };
  auto stream = device->build_stream(config, on_data, on_error);
  if (!stream) {
    log::error(k_log_target, "building the input stream failed", {{"error", stream.error()}});
    finalize();
    return;
  }
  if (auto started = (*stream)->start(); !started) {
    log::error(k_log_target, "starting the input stream failed", {{"error", started.error()}});
    // The stream goes before the writer, so no callback is still delivering samples while the file
    // is completed.
    stream->reset();
    finalize();
    return;
  }
  {
    // stop_recording sets the flag under this same mutex, so a stop cannot slip in between the
    // check and the wait.
    std::unique_lock lock(session->stop_mutex);
    while (!session->stop.load()) session->stop_signal.wait_for(lock, k_stop_poll);
  }
  stream->reset();  // capture stops here
  finalize();
}

}  // namespace

StreamCapture::StreamCapture(std::shared_ptr<AudioInputLayer> layer,
                             std::function<std::expected<std::filesystem::path, std::string>()> temp_dir,
                             std::shared_ptr<Clock> clock)
    : layer_(std::move(layer)), temp_dir_(std::move(temp_dir)), clock_(std::move(clock)) {}

// The path of a recording still running is dropped here, but its file stays on disk if audio
// arrived.
StreamCapture::~StreamCapture() {
  if (recording_.load()) (void)stop_recording();
  std::lock_guard lock(thread_mutex_);
  if (thread_ && thread_->joinable()) thread_->join();
}

std::expected<void, PlatformError> StreamCapture::start_recording(AudioListener listener) {
  // The exchange claims the recording in one step: of two simultaneous starts, just one sees
  // false.
  if (recording_.exchange(true)) return std::unexpected(PlatformError::device_unavailable("already recording"));
  // Drops the session before clearing the flag; in the other order a new start could publish its
  // session and have it reset here.
  auto fail = [this](PlatformError error) -> std::expected<void, PlatformError> {
    {
      std::lock_guard lock(session_mutex_);
      active_session_.reset();
    }
    recording_.store(false);
    return std::unexpected(std::move(error));
  };

  auto session = std::make_shared<CaptureSession>();
  auto folder = temp_dir_();
  if (!folder) return fail(PlatformError::os(fmt::format("temp folder: {}", folder.error())));
  const auto nanos = std::chrono::duration_cast<std::chrono::nanoseconds>(clock_->now().time_since_epoch()).count();
  const std::uint64_t counter = g_recording_counter.fetch_add(1);
  const auto path = *folder / fmt::format("delegation-{}-{}.wav", nanos < 0 ? 0 : nanos, counter);
  {
    std::lock_guard lock(session->wav_path_mutex);
    session->wav_path = path;
  }
  {
    std::lock_guard lock(session_mutex_);
    active_session_ = session;
  }

  auto device = layer_->default_device();
  if (!device) return fail(PlatformError::device_unavailable("no input device"));
  auto config = device->default_config();
  if (!config) return fail(PlatformError::device_unavailable(fmt::format("input config: {}", config.error())));
  if (config->channels == 0 || config->sample_rate == 0) {
    return fail(PlatformError::device_unavailable("input config: no channels or no sample rate"));
  }

  std::lock_guard lock(thread_mutex_);
  // Replacing a std::thread that is still joinable would terminate the program.
  if (thread_ && thread_->joinable()) thread_->join();  // a finished earlier recording
  try {
    thread_.emplace(run_capture_thread, path, std::move(device), *config, session, std::move(listener));
  } catch (const std::system_error& e) {
    thread_.reset();
    // This takes session_mutex_ while thread_mutex_ is held; stop_recording holds them one after
    // the other, so the two cannot deadlock.
    return fail(PlatformError::os(fmt::format("spawn capture thread: {}", e.what())));
  }
  return {};
}

std::expected<std::filesystem::path, PlatformError> StreamCapture::stop_recording() {
  if (!recording_.exchange(false)) return std::unexpected(PlatformError::device_unavailable("not recording"));
  std::shared_ptr<CaptureSession> session;
  {
    std::lock_guard lock(session_mutex_);
    session.swap(active_session_);
  }
  if (session) {
    {
      std::lock_guard lock(session->stop_mutex);
      session->stop.store(true);
    }
    session->stop_signal.notify_all();
  }
  // Moved out so that the join runs without thread_mutex_ held.
  std::optional<std::thread> thread;
  {
    std::lock_guard lock(thread_mutex_);
    thread.swap(thread_);
  }
  if (thread && thread->joinable()) thread->join();
  if (!session) return std::unexpected(PlatformError::device_unavailable("no active session"));
  std::optional<std::filesystem::path> path;
  {
    std::lock_guard lock(session->wav_path_mutex);
    path.swap(session->wav_path);
  }
  if (!path) return std::unexpected(PlatformError::device_unavailable("no audio captured"));
  // Reliable only after the join, when no callback can set it any more. A file without samples is
  // removed, and a failed removal does not change the answer.
  if (!session->audio_received.load()) {
    std::error_code ignored;
    std::filesystem::remove(*path, ignored);
    return std::unexpected(PlatformError::device_unavailable("no audio captured"));
  }
  return *path;
}

// The file gets the samples in the device's own channels and rate; only the listener's copy is
// converted. 960 stereo samples at 48000 Hz become 480 mono samples, then 160 at 16 kHz. Failed
// writes are ignored, so the listener still gets its chunk.
void StreamCapture::on_input_samples(CaptureSession& session, std::span<const float> samples, std::uint16_t channels,
                                     std::uint32_t rate, const AudioListener& listener) {
  if (samples.empty()) return;
  {
    std::lock_guard lock(session.writer_mutex);
    if (session.writer) {
      for (float s : samples) (void)session.writer->write_sample(s);
    }
  }
  session.audio_received.store(true);
  const auto mono = mix_to_mono(samples, channels);
  const auto resampled = resample_to_16k(mono, rate);
  AudioChunk chunk{to_pcm16(resampled), 16000};
  if (listener) listener(std::move(chunk));
}

PermissionState LayerMicrophone::microphone_status() {
  return layer_->default_device() ? PermissionState::NotDetermined : PermissionState::Denied;
}

// A missing device is an answer (Denied), while a device whose configuration cannot be read is an
// error.
std::expected<PermissionState, PlatformError> LayerMicrophone::request_microphone_access() {
  auto device = layer_->default_device();
  if (!device) return PermissionState::Denied;
  auto config = device->default_config();
  if (!config) {
    return std::unexpected(PlatformError::device_unavailable(fmt::format("default_input_config: {}", config.error())));
  }
  return PermissionState::Granted;
}

}  // namespace tallowmere::platform
