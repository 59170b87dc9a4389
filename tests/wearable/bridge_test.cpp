// The wearable's audio: Opus put back together from its fragments and
// decoded, 8-bit PCM, the turn's recording (its header byte for byte) and
// what hostile or broken input may not do.
#include <gtest/gtest.h>
#include <opus.h>

#include <cmath>
#include <filesystem>

#include "platform/audio_wav.h"
#include "support/temp_dir.h"
#include "util/fs.h"
#include "wearable/bridge.h"

namespace tallowmere::wearable {
namespace {

namespace stdfs = std::filesystem;

// 20 ms Opus packets of a 440 Hz tone at 16 kHz.
std::vector<std::vector<std::uint8_t>> opus_packets(int count) {
  int error = 0;
  // A helper that returns a value can't use ASSERT, so failures here are reported with EXPECT and
  // the run goes on.
  OpusEncoder* encoder = opus_encoder_create(16000, 1, OPUS_APPLICATION_VOIP, &error);
  EXPECT_EQ(error, OPUS_OK);
  std::vector<std::vector<std::uint8_t>> packets;
  std::vector<float> pcm(320);
  for (int p = 0; p < count; ++p) {
    // The phase runs on from packet to packet (p * 320 + i), so the tone has no jump at a packet's
    // edge that would colour the encoding.
    for (int i = 0; i < 320; ++i) pcm[static_cast<std::size_t>(i)] = 0.5f * std::sin(2 * M_PI * 440 * (p * 320 + i) / 16000.0);
    std::vector<std::uint8_t> out(4000);
    const int n = opus_encode_float(encoder, pcm.data(), 320, out.data(), static_cast<opus_int32>(out.size()));
    EXPECT_GT(n, 0);
    // The 4000 bytes are only room for the encoder; the packet is cut to the length it returned,
    // since trailing zeros would become part of the payload.
    out.resize(static_cast<std::size_t>(n));
    packets.push_back(std::move(out));
  }
  opus_encoder_destroy(encoder);
  return packets;
}

// One notification as the bridge takes it for Opus: the packet id with its low byte first, a third
// byte left at 0 here, then the payload. Id 7 gives 07 00 00. Fragments with the same id belong to
// one packet.
std::vector<std::uint8_t> fragment(std::uint16_t id, std::span<const std::uint8_t> bytes) {
  std::vector<std::uint8_t> frame;
  frame.reserve(3 + bytes.size());
  frame.push_back(static_cast<std::uint8_t>(id & 0xff));
  frame.push_back(static_cast<std::uint8_t>(id >> 8));
  frame.push_back(0);
  for (std::uint8_t b : bytes) frame.push_back(b);
  return frame;
}

class Bridge : public ::testing::Test {
 protected:
  // The recordings' folder is the test's own temporary one, so files() sees whatever a turn leaves
  // behind.
  Bridge() : bridge_([this]() -> std::expected<stdfs::path, std::string> { return temp_.path(); }) {
    bridge_.set_level_sink([this](float level) { levels_.push_back(level); });
  }
  std::size_t files() const {
    std::size_t n = 0;
    for ([[maybe_unused]] const auto& entry : stdfs::directory_iterator(temp_.path())) ++n;
    return n;
  }

  test::TempDir temp_;
  OmiBridge bridge_;
  std::vector<float> levels_;
};

// An id change is what ends a packet: both halves of packet 7 are held back, and the first
// fragment of packet 8 sends them to the decoder as one.
TEST_F(Bridge, OpusFragmentsOfOnePacketAreDecodedTogetherWhenTheNextPacketBegins) {
  const auto packets = opus_packets(2);
  const auto& first = packets[0];
  const std::size_t half = first.size() / 2;
  bridge_.turn_start(AudioCodec::Opus);
  bridge_.take_audio_frame(fragment(7, std::span(first).subspan(0, half)));
  bridge_.take_audio_frame(fragment(7, std::span(first).subspan(half)));
  EXPECT_TRUE(bridge_.snapshot_samples().empty());
  bridge_.take_audio_frame(fragment(8, packets[1]));
  EXPECT_EQ(bridge_.snapshot_samples().size(), 320u);  // packet 7 alone; 8 waits
  bridge_.take_audio_frame(std::vector<std::uint8_t>{1, 0});  // too short: counted only
  EXPECT_EQ(bridge_.frame_count(), 4u);
  // One decoded packet gives one level; the held fragments and the short frame give none.
  ASSERT_EQ(levels_.size(), 1u);
  EXPECT_GT(levels_[0], 0.5f);

  auto path = bridge_.finish_audio_stream();
  ASSERT_TRUE(path);
  EXPECT_EQ(path->filename().string().substr(0, 4), "omi-");
  // The whole permission mask is compared, so a read bit for group or others fails the test as
  // well.
  EXPECT_EQ(stdfs::status(*path).permissions() & stdfs::perms::all, stdfs::perms::owner_read | stdfs::perms::owner_write);
  auto wav = platform::read_wav(*path);
  ASSERT_TRUE(wav) << wav.error();
  EXPECT_EQ(wav->info.sample_rate, 16000u);
  // Still 320 samples: packet 8 was waiting for a successor when the turn finished, and it is left
  // out of the recording.
  EXPECT_EQ(wav->samples.size(), 320u);
  // Intake is closed: a second finish and later frames do nothing.
  EXPECT_FALSE(bridge_.finish_audio_stream());
  bridge_.take_audio_frame(fragment(9, packets[1]));
  EXPECT_EQ(bridge_.frame_count(), 4u);
}

TEST_F(Bridge, TheRecordingHasTheExtensibleFloatHeaderByteForByte) {
  bridge_.turn_start(AudioCodec::Pcm8);
  // Pcm8 frames carry no id in this test: all three bytes are samples, -128, 0 and 127, each
  // divided by 127.
  bridge_.take_audio_frame(std::vector<std::uint8_t>{0x80, 0x00, 0x7f});
  auto path = bridge_.finish_audio_stream();
  ASSERT_TRUE(path);
  const std::string bytes = fs::read_file(*path).value_or("");
  // Three samples of 4 bytes each follow the 68-byte header.
  ASSERT_EQ(bytes.size(), 68u + 12u);
  const unsigned char expected[68] = {
      'R', 'I', 'F', 'F', 72, 0, 0, 0, 'W', 'A', 'V', 'E', 'f', 'm', 't', ' ', 40, 0, 0, 0,
      0xfe, 0xff, 1, 0, 0x80, 0x3e, 0, 0, 0x00, 0xfa, 0, 0, 4, 0, 32, 0, 22, 0, 32, 0, 4, 0, 0, 0,
      0x03, 0, 0, 0, 0, 0, 0x10, 0, 0x80, 0, 0, 0xaa, 0, 0x38, 0x9b, 0x71, 'd', 'a', 't', 'a', 12, 0, 0, 0};
  // The length is given explicitly because the header contains zero bytes, which would end a plain
  // C string early.
  EXPECT_EQ(bytes.substr(0, 68), std::string(reinterpret_cast<const char*>(expected), 68));
  // 0x80 is -128/127: clamped to -1 in the file, kept as it is in memory.
  auto wav = platform::parse_wav(bytes);
  ASSERT_TRUE(wav);
  EXPECT_EQ(wav->samples, (std::vector<float>{-1.0f, 0.0f, 1.0f}));
}

TEST_F(Bridge, Pcm8SamplesAreKeptUnclampedAndOnlyTheNewestTwentySeconds) {
  bridge_.turn_start(AudioCodec::Pcm8);
  bridge_.take_audio_frame(std::vector<std::uint8_t>{0x80});
  // -128 / 127 is about -1.008, just outside the usual range, and the snapshot must show it as it
  // is.
  EXPECT_FLOAT_EQ(bridge_.snapshot_samples().at(0), -128.0f / 127.0f);
  const std::vector<std::uint8_t> second(16000, 0x10);
  // Past 20 s, and well past the point where old samples are dropped: the
  // snapshot is always the newest 20 s, ending with the latest sample.
  for (int i = 0; i < 30; ++i) {
    bridge_.take_audio_frame(second);
    bridge_.take_audio_frame(std::vector<std::uint8_t>{0x20});
    const auto recent = bridge_.snapshot_samples();
    // Each round adds 16001 samples to the first one. After 19 rounds that is 304020, still below
    // 20 s at 16 kHz (320000); the 20th makes 320020 + 1 and the limit takes over.
    ASSERT_EQ(recent.size(), std::min<std::size_t>(1u + 16001u * static_cast<std::size_t>(i + 1), k_recent_samples));
    // The single 0x20 after each block marks the newest sample, so a snapshot that lagged behind
    // would end in 0x10 instead.
    EXPECT_FLOAT_EQ(recent.back(), 32.0f / 127.0f);
  }
  const auto recent = bridge_.snapshot_samples();
  EXPECT_FLOAT_EQ(recent.front(), 16.0f / 127.0f);
  auto path = bridge_.finish_audio_stream();
  ASSERT_TRUE(path);
  // Only the snapshot is limited to 20 s: the file holds the whole turn, 1 + 30 * 16001 = 480031
  // samples.
  EXPECT_EQ(platform::read_wav_header(*path)->total_samples(), 1u + 30u * 16001u);
}

TEST_F(Bridge, ATurnWithoutDecodedAudioLeavesNoFile) {
  struct Case {
    const char* name;
    AudioCodec codec;
    std::vector<std::vector<std::uint8_t>> frames;
  };
  std::vector<std::uint8_t> ten_kb(10 * 1024, 0xAB);
  // In the garbage case every change of id completes the packet before it, and going back to id 1
  // starts a new one. In the truncated case {1} and {2, 0} are shorter than the three id bytes,
  // while fragment(5, {}) has them and no payload.
  const Case cases[] = {
      {"nothing", AudioCodec::Opus, {}},
      {"garbage packets", AudioCodec::Opus, {fragment(1, ten_kb), fragment(2, ten_kb), fragment(1, ten_kb),
                                             fragment(3, std::vector<std::uint8_t>{0xff, 0xff, 0xff})}},
      {"truncated and empty frames", AudioCodec::OpusFs320, {{1}, {}, {2, 0}, fragment(5, {}), fragment(6, {})}},
      {"empty pcm", AudioCodec::Pcm8, {{}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The same bridge serves all cases, so a turn must also start cleanly after one that produced
    // nothing.
    bridge_.turn_start(c.codec);
    for (const auto& frame : c.frames) bridge_.take_audio_frame(frame);
    EXPECT_FALSE(bridge_.finish_audio_stream());
    // The folder is checked besides the result, as an empty recording could be left there even
    // when no path is returned.
    EXPECT_EQ(files(), 0u);
  }
}

TEST_F(Bridge, AnIdThatNeverChangesCannotGrowThePacketWithoutBound) {
  bridge_.turn_start(AudioCodec::Opus);
  const std::vector<std::uint8_t> chunk(10 * 1024, 0x11);
  // 100 fragments of 10 KiB under one id would add up to about 1 MB for a single packet.
  for (int i = 0; i < 100; ++i) bridge_.take_audio_frame(fragment(4, chunk));
  bridge_.take_audio_frame(fragment(5, chunk));  // the collected bytes are no packet
  EXPECT_TRUE(bridge_.snapshot_samples().empty());
  EXPECT_FALSE(bridge_.finish_audio_stream());
}

TEST(BlockLevel, SpansMinusFiftyToZeroDecibels) {
  EXPECT_EQ(block_level(std::vector<float>(100, 0.0f)), 0.0f);
  EXPECT_EQ(block_level(std::vector<float>(100, 1.0f)), 1.0f);
  // The level is linear in decibels: (-47.5 + 50) / 50 = 0.05. Silence, whose logarithm has no
  // finite value, and an empty block both give 0.
  EXPECT_NEAR(block_level(std::vector<float>(100, std::pow(10.0f, -47.5f / 20.0f))), 0.05f, 1e-4);
  EXPECT_EQ(block_level({}), 0.0f);
}

}  // namespace
}  // namespace tallowmere::wearable
