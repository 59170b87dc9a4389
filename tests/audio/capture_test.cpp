/*
 * Checks how microphone audio is turned into mono 16 kHz PCM, first through the conversion
 * functions alone and then through a whole StreamCapture. In the capture tests a simulated layer
 * plays a scripted microphone or a WAV file. The capture hands converted chunks to a listener and
 * leaves a WAV of the device's own format in a temporary directory. Tests set the script or the
 * WAV before start_recording, wait for samples where audio is expected, and then call
 * stop_recording for the path or the error. The wait matters because chunks arrive on another
 * thread.
 */
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <chrono>
#include <condition_variable>
#include <fstream>
#include <mutex>

#include "platform/audio.h"
#include "platform/audio_stream_capture.h"
#include "platform/audio_wav.h"
#include "platform/sim/audio_sim.h"
#include "support/temp_dir.h"
#include "util/clock.h"

namespace tallowmere::platform {
namespace {

using std::chrono::seconds;

// The expected length is count * 16000 / rate, rounded to nearest: 10 samples at 44100 Hz give
// 3.63, so 4, and 3 samples at 8000 Hz give 6.
struct ResampleCase {
  std::size_t count;
  std::uint32_t rate;
  std::size_t expected;
};

class ResampleLength : public ::testing::TestWithParam<ResampleCase> {};

TEST_P(ResampleLength, RoundsTheScaledCount) {
  std::vector<float> in(GetParam().count, 0.25f);
  EXPECT_EQ(resample_to_16k(in, GetParam().rate).size(), GetParam().expected);
}

INSTANTIATE_TEST_SUITE_P(Cases, ResampleLength,
                         ::testing::Values(ResampleCase{480, 48000, 160}, ResampleCase{10, 44100, 4},
                                           ResampleCase{441, 44100, 160}, ResampleCase{160, 16000, 160},
                                           ResampleCase{0, 48000, 0}, ResampleCase{3, 8000, 6}));

TEST(Resample, InterpolatesAndHoldsTheLastSample) {
  // Upsampling 8 kHz doubles: midpoints between neighbours, the last one held.
  const std::vector<float> in{0.0f, 1.0f, -1.0f};
  // Output sample i is read at input position i * 8000 / 16000, so the positions are 0, 0.5, 1,
  // 1.5, 2 and 2.5. Position 1.5 lies midway between 1 and -1 and gives 0; 2.5 has no right
  // neighbour, so the last sample is repeated.
  EXPECT_EQ(resample_to_16k(in, 8000), (std::vector<float>{0.0f, 0.5f, 1.0f, 0.0f, -1.0f, -1.0f}));
  const std::vector<float> down{0.0f, 0.1f, 0.2f, 0.3f, 0.4f, 0.5f};
  // Going down from 48 kHz the positions are 0 and 3, which fall on whole samples. The result is
  // the sample itself and not an average of the three it stands for.
  EXPECT_EQ(resample_to_16k(down, 48000), (std::vector<float>{0.0f, 0.3f}));
}

TEST(Pcm16, ClampsScalesTruncatesAndZeroesNan) {
  // The third value is just below -1 and would scale to -32768 without the clamp; with it the
  // lowest result is -32767. 0.99999 scales to about 32766.67 and loses its fraction, which
  // rounding would have turned into 32767.
  const std::vector<float> in{1.0f, -1.0f, -32768.0f / 32767.0f, 0.99999f, 2.0f, std::nanf(""),
                              -std::numeric_limits<float>::infinity()};
  EXPECT_EQ(to_pcm16(in), (std::vector<std::int16_t>{32767, -32767, -32767, 32766, 32767, 0, -32767}));
}

TEST(MonoMix, AveragesRunsAndDividesAShortRunByTheFullCount) {
  const std::vector<float> in{1.0f, 0.0f, 0.5f, 0.5f, 0.6f};
  // The last run holds one sample of two, and 0.6 / 2 gives 0.3. Dividing by the samples present
  // would give 0.6.
  EXPECT_EQ(mix_to_mono(in, 2), (std::vector<float>{0.5f, 0.5f, 0.3f}));
}

// Collects what the capture hands to its listener.
struct Collected {
  // Guards the samples and the counter, which the listener changes on the capture's thread while
  // the test thread waits or reads.
  std::mutex mutex;
  std::condition_variable changed;
  std::vector<std::int16_t> samples;
  std::size_t chunks = 0;

  // The returned callable keeps a pointer to this object, so the object has to outlive the
  // recording that uses it.
  AudioListener listener() {
    return [this](AudioChunk chunk) {
      EXPECT_EQ(chunk.sample_rate, 16000u);
      std::lock_guard lock(mutex);
      samples.insert(samples.end(), chunk.samples.begin(), chunk.samples.end());
      ++chunks;
      changed.notify_all();
    };
  }
  // Returns false if fewer than n samples have come after ten seconds. The predicate is tested
  // before sleeping too, so samples that arrived before the call count and no wake-up is missed.
  bool wait_for_samples(std::size_t n) {
    std::unique_lock lock(mutex);
    return changed.wait_for(lock, seconds(10), [&] { return samples.size() >= n; });
  }
};

class CaptureTest : public ::testing::Test {
 protected:
  // The capture gets its output directory through a callback and shares the virtual clock with the
  // layer. Turning realtime off lets the simulated packets come without real-time pacing.
  CaptureTest()
      : clock_(std::make_shared<VirtualClock>()), layer_(std::make_shared<sim::SimAudioInputLayer>(clock_)),
        capture_(layer_, [this]() -> std::expected<std::filesystem::path, std::string> { return dir_.path(); },
                 clock_) {
    sim::SimMicrophoneScript script;
    script.realtime = false;
    layer_.get()->set_script(script);
  }

  // Changes a copy of the current script and puts it back, so settings the change doesn't touch,
  // such as realtime = false, stay in force. A change that assigns a fresh script has to turn
  // realtime off again.
  void script(const std::function<void(sim::SimMicrophoneScript&)>& change) {
    auto s = layer_->script();
    change(s);
    layer_->set_script(s);
  }

  // A 16-bit WAV of `frames` frames where the left channel holds `left` and
  // the right channel `right`.
  std::filesystem::path stereo_wav(std::size_t frames, float left, float right) {
    // The name is fixed and WavWriter::create refuses an existing file, so a test can call this
    // once. The file lies in the directory that also receives the recordings.
    const auto path = dir_ / "input.wav";
    auto writer = WavWriter::create(path, 2, 48000);
    // Samples are interleaved, left then right, so each pass writes one frame.
    for (std::size_t i = 0; i < frames; ++i) {
      (void)writer->write_sample(left);
      (void)writer->write_sample(right);
    }
    (void)writer->finalize();
    return path;
  }

  // Members are built in this order and destroyed in reverse. The capture comes last because it is
  // constructed from the clock and the layer and its callback reads dir_; it is therefore gone
  // before the directory is removed.
  test::TempDir dir_;
  std::shared_ptr<VirtualClock> clock_;
  std::shared_ptr<sim::SimAudioInputLayer> layer_;
  StreamCapture capture_;
};

TEST_F(CaptureTest, StereoDeviceIsRecordedWholeAndHeardAsMono16k) {
  layer_->set_next_wav(stereo_wav(4800, 0.5f, 0.25f));  // 100 ms at 48 kHz
  Collected got;
  ASSERT_TRUE(capture_.start_recording(got.listener()));
  EXPECT_TRUE(capture_.is_recording());
  // 4800 frames at 48 kHz become 4800 / 3 = 1600 mono samples. Stopping before they have all
  // arrived could cut the recording short.
  ASSERT_TRUE(got.wait_for_samples(1600));
  auto path = capture_.stop_recording();
  ASSERT_TRUE(path.has_value()) << path.error().to_string();
  EXPECT_FALSE(capture_.is_recording());
  EXPECT_EQ(path->parent_path(), dir_.path());
  EXPECT_TRUE(path->filename().string().starts_with("delegation-"));

  {
    std::lock_guard lock(got.mutex);
    ASSERT_EQ(got.samples.size(), 1600u);  // exactly the file: fast mode adds nothing after it
    // The channels are averaged to (0.5 + 0.25) / 2 = 0.375, then scaled to 12287.6 and truncated
    // to 12287.
    EXPECT_EQ(got.samples.front(), static_cast<std::int16_t>(0.375f * 32767.0f));
  }
  auto recorded = read_wav(*path);
  ASSERT_TRUE(recorded.has_value()) << recorded.error();
  EXPECT_EQ(recorded->info.channels, 2);
  EXPECT_EQ(recorded->info.sample_rate, 48000u);
  // The file keeps the device's rate and both channels: 4800 frames * 2 = 9600 samples.
  ASSERT_EQ(recorded->samples.size(), 9600u);
  // Index 1 is the right channel of the first frame, so a value near 0.25 shows that the channels
  // were not mixed in the file.
  EXPECT_NEAR(recorded->samples[1], 0.25f, 1.0f / 32767.0f);
  struct stat st {};
  ASSERT_EQ(::stat(path->c_str(), &st), 0);
  // Only the owner may read or write a recording.
  EXPECT_EQ(st.st_mode & 0777, 0600u);
}

TEST_F(CaptureTest, SecondStartFailsAndNeverCallsItsListener) {
  Collected first;
  ASSERT_TRUE(capture_.start_recording(first.listener()));
  bool second_called = false;
  auto second = capture_.start_recording([&](AudioChunk) { second_called = true; });
  ASSERT_FALSE(second.has_value());
  EXPECT_EQ(second.error().to_string(), "device unavailable: already recording");
  // At least one sample has to arrive first, since stopping a recording that heard nothing is an
  // error. It also shows that the refused start left the first recording running.
  ASSERT_TRUE(first.wait_for_samples(1));
  ASSERT_TRUE(capture_.stop_recording().has_value());
  EXPECT_FALSE(second_called);
  auto again = capture_.stop_recording();
  ASSERT_FALSE(again.has_value());
  EXPECT_EQ(again.error().to_string(), "device unavailable: not recording");
}

// One way for the microphone to fail. A missing device or a bad configuration is reported by
// start_recording; the later failures come to light only when the recording is stopped.
struct FailureCase {
  const char* name;
  std::function<void(sim::SimMicrophoneScript&)> script;
  const char* start_error;  // nullptr: the start succeeds and the stop fails
};

// Uses WithParamInterface because CaptureTest already derives from testing::Test; TestWithParam
// would bring in that base a second time.
class CaptureFailure : public CaptureTest, public ::testing::WithParamInterface<FailureCase> {};

TEST_P(CaptureFailure, EndsInTheSpecifiedErrorAndLeavesNoFile) {
  script(GetParam().script);
  auto started = capture_.start_recording([](AudioChunk) {});
  if (GetParam().start_error != nullptr) {
    ASSERT_FALSE(started.has_value());
    EXPECT_EQ(started.error().to_string(), GetParam().start_error);
    EXPECT_FALSE(capture_.is_recording());
  } else {
    ASSERT_TRUE(started.has_value());
    // The capture thread ended early, but the object stays "recording".
    EXPECT_TRUE(capture_.is_recording());
    auto stopped = capture_.stop_recording();
    ASSERT_FALSE(stopped.has_value());
    EXPECT_EQ(stopped.error().to_string(), "device unavailable: no audio captured");
  }
  // These cases never call stereo_wav, so any file found here would be a leftover of the failed
  // recording.
  EXPECT_TRUE(std::filesystem::is_empty(dir_.path()));
  // The object recovers: the next recording works.
  script([](sim::SimMicrophoneScript& s) { s = sim::SimMicrophoneScript{}; s.realtime = false; });
  Collected got;
  ASSERT_TRUE(capture_.start_recording(got.listener()));
  ASSERT_TRUE(got.wait_for_samples(1));
  EXPECT_TRUE(capture_.stop_recording().has_value());
}

// In gone_at_once the device vanishes before its first packet, so it ends like a stream that never
// started. The names become test name suffixes and must be unique, with only letters, digits and
// underscores.
INSTANTIATE_TEST_SUITE_P(
    Cases, CaptureFailure,
    ::testing::Values(
        FailureCase{"no_device", [](auto& s) { s.no_device = true; }, "device unavailable: no input device"},
        FailureCase{"config", [](auto& s) { s.config_error = "device busy"; },
                    "device unavailable: input config: device busy"},
        FailureCase{"unsupported_format", [](auto& s) { s.unsupported_format = true; }, nullptr},
        FailureCase{"build", [](auto& s) { s.build_error = "no such source"; }, nullptr},
        FailureCase{"start", [](auto& s) { s.start_error = "suspended"; }, nullptr},
        FailureCase{"gone_at_once", [](auto& s) { s.disappear_after_packets = 0; }, nullptr}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(CaptureTest, MicrophoneThatDisappearsMidTurnKeepsWhatItHeard) {
  layer_->set_next_wav(stereo_wav(48000, 0.1f, 0.1f));
  script([](auto& s) { s.disappear_after_packets = 5; });
  Collected got;
  ASSERT_TRUE(capture_.start_recording(got.listener()));
  // A packet is 10 ms: 480 frames at 48 kHz, or 160 samples once converted. Five packets therefore
  // bring 800 samples out of a WAV one second long.
  ASSERT_TRUE(got.wait_for_samples(5 * 160));
  // Stopping succeeds here although the device is gone, because some audio was captured before it
  // went.
  auto path = capture_.stop_recording();
  ASSERT_TRUE(path.has_value());
  auto recorded = read_wav(*path);
  ASSERT_TRUE(recorded.has_value());
  EXPECT_EQ(recorded->samples.size(), 5u * 480u * 2u);
}

TEST_F(CaptureTest, UnreadableWavIsAConfigurationError) {
  const auto bad = dir_ / "bad.wav";
  // The first twelve bytes pass as a RIFF WAVE header, so parsing goes on to the chunks and fails
  // there for want of a format chunk.
  std::ofstream(bad) << "RIFF0000WAVEnonsense";
  layer_->set_next_wav(bad);
  auto started = capture_.start_recording([](AudioChunk) {});
  ASSERT_FALSE(started.has_value());
  EXPECT_EQ(started.error().to_string(), "device unavailable: input config: wav: no format chunk");
}

TEST(LayerMicrophone, AnswersFromTheDevice) {
  auto layer = std::make_shared<sim::SimAudioInputLayer>(std::make_shared<VirtualClock>());
  // Shares the layer with the test, so each later set_script changes what the microphone answers.
  LayerMicrophone mic(layer);
  EXPECT_EQ(mic.microphone_status(), PermissionState::NotDetermined);
  EXPECT_EQ(mic.request_microphone_access().value(), PermissionState::Granted);
  sim::SimMicrophoneScript s;
  s.config_error = "busy";
  layer->set_script(s);
  ASSERT_FALSE(mic.request_microphone_access().has_value());
  EXPECT_EQ(mic.request_microphone_access().error().to_string(), "device unavailable: default_input_config: busy");
  // Clears the configuration error first, so the missing device is the one fault left. It is
  // answered with Denied as a value, whereas the configuration fault came back as an error.
  s = {};
  s.no_device = true;
  layer->set_script(s);
  EXPECT_EQ(mic.microphone_status(), PermissionState::Denied);
  EXPECT_EQ(mic.request_microphone_access().value(), PermissionState::Denied);
}

}  // namespace
}  // namespace tallowmere::platform
