// WAV files: the float recording of a voice turn is written here, and WAV
// files of any common layout (integer 8/16/24/32-bit, float 32/64-bit, plain
// or extensible header, any rate and channel count) are read back.
#pragma once

#include <cstdint>
#include <cstdio>
#include <expected>
#include <filesystem>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace tallowmere::platform {

enum class WavSampleKind : std::uint8_t { Int = 0, Float = 1 };

struct WavInfo {
  WavSampleKind kind = WavSampleKind::Int;
  std::uint16_t channels = 0;
  std::uint32_t sample_rate = 0;
  std::uint16_t bits_per_sample = 0;
  // Offset and length of the sample data in the file. The length is the
  // header's data size, cut to what the file holds; a header left unfinished
  // (size 0 or 0xFFFFFFFF) counts everything up to the end of the file.
  std::uint64_t data_offset = 0;
  std::uint64_t data_bytes = 0;

  // Samples of all channels together (frames × channels).
  std::uint64_t total_samples() const { return bits_per_sample == 0 ? 0 : data_bytes / (bits_per_sample / 8u); }
  // (total_samples ÷ channels, an integer division) ÷ rate; 0 for rate 0.
  double seconds() const;
};

// Parses the header of a WAV image in memory. Error texts start with "wav: ".
std::expected<WavInfo, std::string> parse_wav_header(std::string_view bytes);
// Reads the header of a WAV file.
std::expected<WavInfo, std::string> read_wav_header(const std::filesystem::path& path);

// Decodes interleaved samples to floats: float files as they are, integer
// files divided by 2^(bits − 1) (8-bit data is unsigned and centred first).
// A trailing partial sample is skipped.
std::vector<float> decode_wav_samples(const WavInfo& info, std::string_view data);

struct WavAudio {
  WavInfo info;
  std::vector<float> samples;  // interleaved
};
std::expected<WavAudio, std::string> parse_wav(std::string_view bytes);
std::expected<WavAudio, std::string> read_wav(const std::filesystem::path& path);

// The header a WavWriter writes: Plain is the 58-byte float format with a
// fact chunk; Extensible the 68-byte WAVE_FORMAT_EXTENSIBLE form with the
// IEEE-float subformat (its data length at offset 64).
enum class WavLayout : std::uint8_t { Plain = 0, Extensible = 1 };

// Writes 32-bit IEEE float WAV data through a buffer (8192 bytes unless the
// writer asks for more). The header's sizes are completed by finalize().
class WavWriter {
 public:
  static constexpr std::size_t k_default_buffer = 8192;
  // Creates the file exclusively (it must not exist) with mode 0600.
  // `buffer_bytes`: how much is gathered before each write (rounded down to
  // whole samples, at least one): a recording nobody reads until it is
  // finished can take fewer, larger writes.
  static std::expected<WavWriter, std::string> create(const std::filesystem::path& path, std::uint16_t channels,
                                                      std::uint32_t sample_rate, WavLayout layout = WavLayout::Plain,
                                                      std::size_t buffer_bytes = k_default_buffer);
  WavWriter(WavWriter&& other) noexcept;
  WavWriter& operator=(WavWriter&& other) noexcept;
  WavWriter(const WavWriter&) = delete;
  WavWriter& operator=(const WavWriter&) = delete;
  ~WavWriter();  // finalizes when not done yet

  std::expected<void, std::string> write_sample(float sample);
  // Appends every sample clamped to [-1, 1], in one go; fails as
  // write_sample does when the buffered write fails.
  std::expected<void, std::string> write_clamped(std::span<const float> samples);
  // Rewrites the size fields of the header and flushes the file.
  std::expected<void, std::string> finalize();
  bool finalized() const { return finalized_; }
  std::uint64_t samples_written() const { return samples_; }

 private:
  WavWriter() = default;
  std::expected<void, std::string> flush_buffer();
  // The header for what was written so far.
  std::vector<unsigned char> header_bytes() const;

  int fd_ = -1;
  // The samples not yet written, filled in place: nothing is zeroed only to
  // be overwritten.
  std::unique_ptr<unsigned char[]> buffer_;
  std::size_t buffered_ = 0;
  std::size_t capacity_ = 0;
  std::uint64_t samples_ = 0;
  std::uint16_t channels_ = 0;
  std::uint32_t rate_ = 0;
  WavLayout layout_ = WavLayout::Plain;
  bool finalized_ = false;
};

}  // namespace tallowmere::platform
