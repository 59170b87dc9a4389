/*
 * Writes WAV files with WavWriter and reads them back, and parses WAV images built byte by byte in
 * memory. The writer tests cover the header, the file mode and the independence of the result from
 * the buffer size. The reader tests feed wav_image output to parse_wav, with sound, misleading or
 * cut-off contents, and compare samples or exact error texts. Hand-built images let the reader be
 * tested on layouts and faults without relying on the writer.
 */
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <fstream>
#include <iterator>

#include <fmt/format.h>

#include "platform/audio_wav.h"
#include "support/temp_dir.h"

namespace tallowmere::platform {
namespace {

// A minimal WAV image: format tag, channels, rate, bits and raw data bytes;
// `declared` overrides the data chunk's size field.
std::string wav_image(std::uint16_t tag, std::uint16_t channels, std::uint32_t rate, std::uint16_t bits,
                      const std::string& data, std::optional<std::uint32_t> declared = std::nullopt) {
  // WAV numbers are little-endian, so the low byte goes first: 16000, or 0x3E80, becomes 80 3E.
  auto u16 = [](std::uint16_t v) { return std::string{static_cast<char>(v & 0xFF), static_cast<char>(v >> 8)}; };
  auto u32 = [&](std::uint32_t v) { return u16(static_cast<std::uint16_t>(v)) + u16(static_cast<std::uint16_t>(v >> 16)); };
  // Bytes per frame, for example 2 channels * 16 bits / 8 = 4. Zero channels give 0 and 12 bits
  // count as one byte, so the faulty images can be built as well.
  const std::uint16_t align = static_cast<std::uint16_t>(channels * (bits / 8));
  std::string fmt_chunk = u16(tag) + u16(channels) + u32(rate) + u32(rate * align) + u16(align) + u16(bits);
  // A chunk of odd length is followed by a pad byte that its size leaves out. The 3-byte LIST
  // chunk makes the reader skip both an unknown chunk and its padding before it can find the data.
  std::string body = "WAVE" + std::string("fmt ") + u32(16) + fmt_chunk + "LIST" + u32(3) + "abc" + std::string(1, '\0') +
                     "data" + u32(declared.value_or(static_cast<std::uint32_t>(data.size()))) + data;
  // The RIFF size counts the bytes actually present from "WAVE" on, even when `declared` gives the
  // data chunk another size.
  return "RIFF" + u32(static_cast<std::uint32_t>(body.size())) + body;
}

// Takes ints so that negative samples can be listed directly; masking keeps their two's complement
// bytes, and -32768 becomes 00 80.
std::string le16(std::initializer_list<int> values) {
  std::string out;
  for (int v : values) {
    out.push_back(static_cast<char>(v & 0xFF));
    out.push_back(static_cast<char>((v >> 8) & 0xFF));
  }
  return out;
}

TEST(WavWriter, RoundTripsFloatSamplesAndCompletesTheHeader) {
  test::TempDir dir;
  const auto path = dir / "rec.wav";
  {
    auto writer = WavWriter::create(path, 2, 48000);
    ASSERT_TRUE(writer.has_value()) << writer.error();
    // More than the 8 KiB buffer, so both flushes and the final write count.
    for (int i = 0; i < 5000; ++i) ASSERT_TRUE(writer->write_sample(static_cast<float>(i) / 5000.0f - 0.5f));
    // Finalizing inside the block completes the header and lets the writer go out of scope before
    // the file is read back.
    ASSERT_TRUE(writer->finalize());
  }
  struct stat st {};
  ASSERT_EQ(::stat(path.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);

  auto audio = read_wav(path);
  ASSERT_TRUE(audio.has_value()) << audio.error();
  EXPECT_EQ(audio->info.kind, WavSampleKind::Float);
  EXPECT_EQ(audio->info.channels, 2);
  EXPECT_EQ(audio->info.sample_rate, 48000u);
  // The count covers both channels, so 5000 samples are 2500 frames, and the duration below is
  // worked out from frames.
  ASSERT_EQ(audio->samples.size(), 5000u);
  EXPECT_FLOAT_EQ(audio->samples[4999], 4999.0f / 5000.0f - 0.5f);
  EXPECT_DOUBLE_EQ(audio->info.seconds(), 2500.0 / 48000.0);
}

// Blocks of clamped samples, single samples between them, through buffers
// that fill mid-block (several times within one block for the smallest):
// the same file, byte for byte, whatever the buffer.
TEST(WavWriter, ABlockIsWrittenWholeWhereverTheBufferFills) {
  // The sine reaches 1.5 in both directions, so the block holds samples that must be clamped at
  // either end as well as samples that must pass unchanged.
  std::vector<float> block(700);
  for (std::size_t i = 0; i < block.size(); ++i) block[i] = std::sin(static_cast<float>(i) * 0.05f) * 1.5f;
  // Writes five rounds of 700 + 1 samples with the given buffer size and returns the bytes of the
  // file. The single sample moves each following block by 4 bytes against the buffer's edges.
  auto record = [&](const std::filesystem::path& path, std::size_t buffer) {
    auto writer = WavWriter::create(path, 1, 16000, WavLayout::Extensible, buffer);
    EXPECT_TRUE(writer.has_value());
    // ASSERT macros can't be used in a lambda that returns a value, so a failed create gives an
    // empty string and the size check in the loop stops the test.
    if (!writer) return std::string();
    for (int round = 0; round < 5; ++round) {
      EXPECT_TRUE(writer->write_clamped(block));
      EXPECT_TRUE(writer->write_sample(0.25f));
    }
    EXPECT_TRUE(writer->finalize());
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
  };
  test::TempDir dir;
  // The first 68 bytes stand for the header of the extensible layout. They count towards the
  // length but are left out of the byte comparison.
  std::string expected(68, '\0');
  for (int round = 0; round < 5; ++round) {
    for (float sample : block) {
      const float clamped = std::clamp(sample, -1.0f, 1.0f);
      // Appends the float as it lies in memory, which matches the file on a little-endian host.
      expected.append(reinterpret_cast<const char*>(&clamped), 4);
    }
    const float quarter = 0.25f;
    expected.append(reinterpret_cast<const char*>(&quarter), 4);
  }
  // One block is 2800 bytes and all the samples are 14020. Sizes 1, 12 and 1000 fill within a
  // block, while 1 << 20 holds the whole recording.
  for (std::size_t buffer : {std::size_t{1}, std::size_t{12}, std::size_t{1000}, WavWriter::k_default_buffer,
                             std::size_t{1} << 20}) {
    SCOPED_TRACE(buffer);
    // Each size needs its own file name, because create refuses a path that exists.
    const auto bytes = record(dir / fmt::format("rec-{}.wav", buffer), buffer);
    ASSERT_EQ(bytes.size(), expected.size());
    EXPECT_EQ(bytes.substr(68), expected.substr(68));
  }
}

TEST(WavWriter, RefusesAnExistingFile) {
  test::TempDir dir;
  // The temporary stream is closed at the end of this statement, so the file is in place before
  // the writer tries the same path.
  std::ofstream(dir / "taken.wav") << "x";
  EXPECT_FALSE(WavWriter::create(dir / "taken.wav", 1, 16000).has_value());
}

TEST(WavReader, DecodesIntegerAndFloatLayouts) {
  // 16-bit divides by 32768.
  auto pcm16 = parse_wav(wav_image(1, 1, 16000, 16, le16({-32768, 16384, 32767})));
  ASSERT_TRUE(pcm16.has_value()) << pcm16.error();
  EXPECT_EQ(pcm16->samples, (std::vector<float>{-1.0f, 0.5f, 32767.0f / 32768.0f}));

  // 8-bit data is unsigned around 128.
  auto pcm8 = parse_wav(wav_image(1, 1, 8000, 8, std::string{'\x00', '\x80', '\xC0'}));
  ASSERT_TRUE(pcm8.has_value());
  // The byte C0 is 192, and (192 - 128) / 128 = 0.5. The data is given as a list of characters
  // because a plain literal would end at its first zero byte.
  EXPECT_EQ(pcm8->samples, (std::vector<float>{-1.0f, 0.0f, 0.5f}));

  // 24-bit is sign-extended.
  auto pcm24 = parse_wav(wav_image(1, 1, 16000, 24, std::string{'\x00', '\x00', '\xC0'}));
  ASSERT_TRUE(pcm24.has_value());
  // The low byte comes first, so the value is 0xC00000. With its top bit taken as the sign it is
  // -4194304, and dividing by 8388608 gives -0.5.
  EXPECT_EQ(pcm24->samples, (std::vector<float>{-0.5f}));

  // 64-bit float.
  double d = 0.25;
  std::string bytes(8, '\0');
  std::memcpy(bytes.data(), &d, 8);
  auto f64 = parse_wav(wav_image(3, 1, 16000, 64, bytes));
  ASSERT_TRUE(f64.has_value());
  EXPECT_EQ(f64->samples, (std::vector<float>{0.25f}));
}

TEST(WavReader, ToleratesSizesThatLieAndSkipsAPartialSample) {
  // Declares 1000 bytes but holds 5: two samples, the odd byte skipped.
  auto lying = parse_wav(wav_image(1, 1, 16000, 16, le16({100, 200}) + "x", 1000));
  ASSERT_TRUE(lying.has_value()) << lying.error();
  // The size is cut down to the bytes present, and 5 / 2 leaves two whole samples.
  EXPECT_EQ(lying->info.data_bytes, 5u);
  EXPECT_EQ(lying->samples.size(), 2u);
  // An unfinished header (size 0) counts what follows.
  auto unfinished = parse_wav(wav_image(1, 1, 16000, 16, le16({1, 2, 3}), 0));
  ASSERT_TRUE(unfinished.has_value());
  EXPECT_EQ(unfinished->samples.size(), 3u);
}

// An input and the exact message it must produce. The bytes are a std::string because the images
// contain zero bytes.
struct BadWav {
  const char* name;
  std::string bytes;
  const char* error;
};

class WavReaderRejects : public ::testing::TestWithParam<BadWav> {};

TEST_P(WavReaderRejects, WithAClearMessage) {
  auto result = parse_wav(GetParam().bytes);
  ASSERT_FALSE(result.has_value());
  EXPECT_EQ(result.error(), GetParam().error);
}

// The two cuts follow from the image's layout. The format chunk's body runs from byte 20 to 36, so
// 30 bytes end inside it. At 44 bytes the image ends right after the LIST header, with the format
// complete but no data chunk reached.
INSTANTIATE_TEST_SUITE_P(
    Cases, WavReaderRejects,
    ::testing::Values(BadWav{"empty", "", "wav: not a RIFF WAVE file"},
                      BadWav{"text", "hello, this is not audio at all", "wav: not a RIFF WAVE file"},
                      BadWav{"zero_channels", wav_image(1, 0, 16000, 16, ""), "wav: zero channels"},
                      BadWav{"zero_rate", wav_image(1, 1, 0, 16, ""), "wav: zero sample rate"},
                      BadWav{"odd_bits", wav_image(1, 1, 16000, 12, ""), "wav: unsupported integer sample size 12"},
                      BadWav{"alaw", wav_image(6, 1, 8000, 8, ""), "wav: unsupported format tag 6"},
                      BadWav{"truncated_header", wav_image(1, 1, 16000, 16, "").substr(0, 30),
                             "wav: truncated format chunk"},
                      BadWav{"no_data", wav_image(1, 1, 16000, 16, "").substr(0, 44), "wav: no data chunk"}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(WavReader, HeaderOfAFileMatchesItsContent) {
  test::TempDir dir;
  const auto path = dir / "stereo.wav";
  // A frame takes 4 bytes, so 4 * 48000 * 2 bytes are 96000 frames, or two seconds.
  std::ofstream(path, std::ios::binary) << wav_image(1, 2, 48000, 16, std::string(4 * 48000 * 2, '\0'));
  auto info = read_wav_header(path);
  ASSERT_TRUE(info.has_value()) << info.error();
  // Counts the samples of both channels, 192000 in all, although only the header is asked for.
  EXPECT_EQ(info->total_samples(), 2u * 48000u * 2u);
  EXPECT_DOUBLE_EQ(info->seconds(), 2.0);
  EXPECT_FALSE(read_wav_header(dir / "missing.wav").has_value());
}

}  // namespace
}  // namespace tallowmere::platform
