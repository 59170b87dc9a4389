/*
 * Reads WAV files into floats and writes 32-bit float WAV files. For reading, the header parser
 * walks the chunks to find the format and the place of the samples, and the decoder turns those
 * bytes into floats; one entry point loads the whole file, another just its beginning. For
 * writing, WavWriter::create puts down a provisional header, samples collect in a buffer that is
 * written out when full, and finalize rewrites the header in place with the final lengths. One
 * WavWriter owns the file descriptor at a time: a move passes it on, and the destructor completes
 * and closes the file.
 */
#include "platform/audio_wav.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <bit>
#include <cerrno>
#include <cstring>
#include <limits>
#include <utility>

#include <fmt/format.h>

#include "util/fs.h"

namespace tallowmere::platform {
namespace {

constexpr std::uint16_t k_format_pcm = 1;
constexpr std::uint16_t k_format_float = 3;
constexpr std::uint16_t k_format_extensible = 0xFFFE;
// Header of our own float files: RIFF(12) + fmt(8+18) + fact(8+4) + data(8).
constexpr std::size_t k_header_bytes = 12 + 26 + 12 + 8;

// Built from single bytes, so neither alignment nor the machine's byte order matters: 0x80 0x3E
// reads as 0x3E80, 16000. The caller must have checked that both bytes are inside the view.
std::uint16_t u16_at(std::string_view b, std::size_t at) {
  return static_cast<std::uint16_t>(static_cast<unsigned char>(b[at]) | (static_cast<unsigned char>(b[at + 1]) << 8));
}
std::uint32_t u32_at(std::string_view b, std::size_t at) {
  return static_cast<std::uint32_t>(u16_at(b, at)) | (static_cast<std::uint32_t>(u16_at(b, at + 2)) << 16);
}

std::string errno_text(int e) { return std::strerror(e); }

void put_u16(unsigned char* p, std::uint16_t v) {
  p[0] = static_cast<unsigned char>(v);
  p[1] = static_cast<unsigned char>(v >> 8);
}
void put_u32(unsigned char* p, std::uint32_t v) {
  put_u16(p, static_cast<std::uint16_t>(v));
  put_u16(p + 2, static_cast<std::uint16_t>(v >> 16));
}

std::string_view as_chars(const unsigned char* data, std::size_t n) {
  return {reinterpret_cast<const char*>(data), n};
}

// pwrite may take fewer bytes than offered, so the loop advances by what was written and retries
// after a signal. On false, errno still holds the cause.
bool pwrite_all(int fd, const unsigned char* data, std::size_t n, off_t at) {
  while (n > 0) {
    const ssize_t w = ::pwrite(fd, data, n, at);
    if (w < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    data += w;
    at += w;
    n -= static_cast<std::size_t>(w);
  }
  return true;
}

std::array<unsigned char, k_header_bytes> float_header(std::uint16_t channels, std::uint32_t rate,
                                                       std::uint64_t samples) {
  std::array<unsigned char, k_header_bytes> h{};
  const std::uint64_t data_bytes64 = samples * 4;
  // The length fields have 32 bits. The data length stops at 4294967237 (0xFFFFFFFF less the 58
  // header bytes), so that adding the header to it for the RIFF size cannot wrap round.
  const std::uint32_t data_bytes = data_bytes64 > 0xFFFFFFFFull - k_header_bytes
                                       ? static_cast<std::uint32_t>(0xFFFFFFFFull - k_header_bytes)
                                       : static_cast<std::uint32_t>(data_bytes64);
  // A frame is one sample for each channel: 384000 data bytes in stereo are 96000 samples and
  // 48000 frames.
  const std::uint32_t frames = channels == 0 ? 0 : static_cast<std::uint32_t>(data_bytes / 4 / channels);
  std::memcpy(h.data(), "RIFF", 4);
  // The RIFF size leaves out its own first 8 bytes, so a file without samples says 50.
  put_u32(h.data() + 4, static_cast<std::uint32_t>(k_header_bytes - 8 + data_bytes));
  std::memcpy(h.data() + 8, "WAVE", 4);
  std::memcpy(h.data() + 12, "fmt ", 4);
  // 16 bytes of basic fields plus the 2-byte extension size at offset 36.
  put_u32(h.data() + 16, 18);
  put_u16(h.data() + 20, k_format_float);
  put_u16(h.data() + 22, channels);
  put_u32(h.data() + 24, rate);
  // Bytes per second: 48000 Hz in stereo gives 48000 × 2 × 4 = 384000.
  put_u32(h.data() + 28, rate * channels * 4u);
  put_u16(h.data() + 32, static_cast<std::uint16_t>(channels * 4u));
  put_u16(h.data() + 34, 32);
  put_u16(h.data() + 36, 0);  // no extra format bytes
  std::memcpy(h.data() + 38, "fact", 4);
  put_u32(h.data() + 42, 4);
  put_u32(h.data() + 46, frames);
  std::memcpy(h.data() + 50, "data", 4);
  put_u32(h.data() + 54, data_bytes);
  return h;
}

// The WAVE_FORMAT_EXTENSIBLE form: RIFF(12) + fmt(8+40) + data(8), the data
// length at offset 64, IEEE-float subformat.
constexpr std::size_t k_extensible_header_bytes = 12 + 48 + 8;

// Differs from float_header in having a 40-byte format chunk and no fact chunk, so the data length
// sits at another offset.
std::array<unsigned char, k_extensible_header_bytes> extensible_float_header(std::uint16_t channels, std::uint32_t rate,
                                                                             std::uint64_t samples) {
  std::array<unsigned char, k_extensible_header_bytes> h{};
  const std::uint64_t data_bytes64 = samples * 4;
  const std::uint32_t data_bytes = data_bytes64 > 0xFFFFFFFFull - k_extensible_header_bytes
                                       ? static_cast<std::uint32_t>(0xFFFFFFFFull - k_extensible_header_bytes)
                                       : static_cast<std::uint32_t>(data_bytes64);
  std::memcpy(h.data(), "RIFF", 4);
  put_u32(h.data() + 4, static_cast<std::uint32_t>(k_extensible_header_bytes - 8 + data_bytes));
  std::memcpy(h.data() + 8, "WAVE", 4);
  std::memcpy(h.data() + 12, "fmt ", 4);
  put_u32(h.data() + 16, 40);
  put_u16(h.data() + 20, k_format_extensible);
  put_u16(h.data() + 22, channels);
  put_u32(h.data() + 24, rate);
  put_u32(h.data() + 28, rate * channels * 4u);
  put_u16(h.data() + 32, static_cast<std::uint16_t>(channels * 4u));
  put_u16(h.data() + 34, 32);
  put_u16(h.data() + 36, 22);  // extension size
  put_u16(h.data() + 38, 32);  // valid bits per sample
  // The speaker positions: front centre for mono, front left and right for
  // stereo, none named otherwise.
  put_u32(h.data() + 40, channels == 1 ? 0x4u : channels == 2 ? 0x3u : 0u);
  static constexpr unsigned char k_ieee_float_guid[16] = {0x03, 0x00, 0x00, 0x00, 0x00, 0x00, 0x10, 0x00,
                                                          0x80, 0x00, 0x00, 0xaa, 0x00, 0x38, 0x9b, 0x71};
  // parse_wav_header takes the real format tag from the first two of these bytes: the chunk body
  // starts at 20, and 20 + 24 = 44.
  std::memcpy(h.data() + 44, k_ieee_float_guid, 16);
  std::memcpy(h.data() + 60, "data", 4);
  put_u32(h.data() + 64, data_bytes);
  return h;
}

}  // namespace

// Counts whole frames, so an incomplete last one adds nothing: 96000 samples in stereo at 48000 Hz
// last 1.0 second. Zero rate or channels would divide by zero and give 0 instead.
double WavInfo::seconds() const {
  if (sample_rate == 0 || channels == 0) return 0.0;
  return static_cast<double>(total_samples() / channels) / static_cast<double>(sample_rate);
}

// Skips chunks it does not know and stops at the first data chunk, which must come after the
// format chunk. The view may be just the start of a file; data_bytes is then limited to what the
// view holds.
std::expected<WavInfo, std::string> parse_wav_header(std::string_view b) {
  if (b.size() < 12 || b.substr(0, 4) != "RIFF" || b.substr(8, 4) != "WAVE") {
    return std::unexpected("wav: not a RIFF WAVE file");
  }
  WavInfo info;
  bool have_format = false;
  std::uint16_t format = 0;
  std::size_t at = 12;
  while (true) {
    // A chunk header takes 8 bytes, an id and a size. Running out here means the data chunk was
    // not found, and the text says whether a format chunk was.
    if (at + 8 > b.size()) {
      return std::unexpected(have_format ? "wav: no data chunk" : "wav: no format chunk");
    }
    const std::string_view id = b.substr(at, 4);
    const std::uint32_t size = u32_at(b, at + 4);
    const std::size_t body = at + 8;
    if (id == "fmt ") {
      if (size < 16 || body + 16 > b.size()) return std::unexpected("wav: truncated format chunk");
      format = u16_at(b, body);
      info.channels = u16_at(b, body + 2);
      info.sample_rate = u32_at(b, body + 4);
      const std::uint16_t block_align = u16_at(b, body + 12);
      info.bits_per_sample = u16_at(b, body + 14);
      if (format == k_format_extensible) {
        if (size < 40 || body + 40 > b.size()) return std::unexpected("wav: truncated extensible format chunk");
        format = u16_at(b, body + 24);  // first two bytes of the sub-format GUID
      }
      if (format == k_format_pcm) {
        info.kind = WavSampleKind::Int;
        if (info.bits_per_sample != 8 && info.bits_per_sample != 16 && info.bits_per_sample != 24 &&
            info.bits_per_sample != 32) {
          return std::unexpected(fmt::format("wav: unsupported integer sample size {}", info.bits_per_sample));
        }
      } else if (format == k_format_float) {
        info.kind = WavSampleKind::Float;
        if (info.bits_per_sample != 32 && info.bits_per_sample != 64) {
          return std::unexpected(fmt::format("wav: unsupported float sample size {}", info.bits_per_sample));
        }
      } else {
        return std::unexpected(fmt::format("wav: unsupported format tag {}", format));
      }
      if (info.channels == 0) return std::unexpected("wav: zero channels");
      if (info.sample_rate == 0) return std::unexpected("wav: zero sample rate");
      // The decoder steps through the data by bits ÷ 8, so samples must be tightly packed. 24-bit
      // stereo needs an alignment of 6; the same samples in 4-byte slots, with 8, are refused.
      if (block_align != static_cast<std::uint32_t>(info.channels) * (info.bits_per_sample / 8u)) {
        return std::unexpected("wav: inconsistent block alignment");
      }
      have_format = true;
    } else if (id == "data") {
      if (!have_format) return std::unexpected("wav: data before format chunk");
      const std::uint64_t available = b.size() - body;
      std::uint64_t declared = size;
      // A length of 0 or 0xFFFFFFFF is taken as unknown, as in a file whose header was not
      // completed, and one beyond the end as a cut-off file. Both use what is there: 1000 declared
      // with 600 left gives 600.
      if (declared == 0 || declared == 0xFFFFFFFFu || declared > available) declared = available;
      info.data_offset = body;
      info.data_bytes = declared;
      return info;
    }
    // Chunks are padded to an even length.
    const std::uint64_t next = static_cast<std::uint64_t>(body) + size + (size & 1u);
    // The sum is made in 64 bits, so a huge chunk size cannot wrap round and send the walk
    // backwards.
    if (next > b.size()) return std::unexpected(have_format ? "wav: no data chunk" : "wav: no format chunk");
    at = static_cast<std::size_t>(next);
  }
}

// The result stays interleaved. Bytes at the end that do not fill a sample are dropped: 7 bytes of
// 16-bit data give 3 samples. A size under 8 bits has width 0 and would divide by zero below.
std::vector<float> decode_wav_samples(const WavInfo& info, std::string_view data) {
  const std::size_t width = info.bits_per_sample / 8u;
  if (width == 0) return {};
  const std::size_t count = data.size() / width;
  std::vector<float> out(count);
  const auto* p = reinterpret_cast<const unsigned char*>(data.data());
  if (info.kind == WavSampleKind::Float) {
    for (std::size_t i = 0; i < count; ++i, p += width) {
      if (width == 4) {
        std::uint32_t bits = p[0] | (p[1] << 8) | (p[2] << 16) | (static_cast<std::uint32_t>(p[3]) << 24);
        float f;
        std::memcpy(&f, &bits, 4);
        out[i] = f;
      } else {
        std::uint64_t bits = 0;
        // Goes from the last byte to the first because the file stores the lowest byte first.
        for (int k = 7; k >= 0; --k) bits = (bits << 8) | p[k];
        double d;
        std::memcpy(&d, &bits, 8);
        out[i] = static_cast<float>(d);
      }
    }
    return out;
  }
  // Divides by the size of the negative range: at 16 bits, −32768 becomes −1.0 and 32767 becomes
  // about 0.99997.
  const float scale = 1.0f / static_cast<float>(1ull << (info.bits_per_sample - 1));
  for (std::size_t i = 0; i < count; ++i, p += width) {
    std::int32_t v = 0;
    switch (width) {
      // 8-bit WAV samples are unsigned, with silence at 128.
      case 1: v = static_cast<std::int32_t>(p[0]) - 128; break;
      case 2: v = static_cast<std::int16_t>(p[0] | (p[1] << 8)); break;
      // The three bytes go into the top of the 32-bit value, so that shifting back down by 8
      // copies the sign: FF FF FF becomes 0xFFFFFF00 and then −1.
      case 3: v = static_cast<std::int32_t>((p[0] << 8) | (p[1] << 16) | (static_cast<std::uint32_t>(p[2]) << 24)) >> 8; break;
      default: v = static_cast<std::int32_t>(p[0] | (p[1] << 8) | (p[2] << 16) | (static_cast<std::uint32_t>(p[3]) << 24)); break;
    }
    out[i] = static_cast<float>(v) * scale;
  }
  return out;
}

std::expected<WavAudio, std::string> parse_wav(std::string_view bytes) {
  auto info = parse_wav_header(bytes);
  if (!info) return std::unexpected(info.error());
  WavAudio audio{*info, {}};
  // The parser keeps the offset and length inside `bytes`, so substr cannot throw here.
  audio.samples = decode_wav_samples(*info, bytes.substr(info->data_offset, info->data_bytes));
  return audio;
}

namespace {

// Reads until read() returns 0 instead of relying on a file size asked for beforehand.
std::expected<std::string, std::string> slurp(const std::filesystem::path& path) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return std::unexpected(fmt::format("wav: open {}: {}", path.string(), errno_text(errno)));
  std::string bytes;
  std::array<char, 65536> buf{};
  while (true) {
    const ssize_t r = ::read(fd, buf.data(), buf.size());
    if (r < 0) {
      if (errno == EINTR) continue;
      // Saved first, since close() may change errno.
      const int e = errno;
      ::close(fd);
      return std::unexpected(fmt::format("wav: read {}: {}", path.string(), errno_text(e)));
    }
    if (r == 0) break;
    bytes.append(buf.data(), static_cast<std::size_t>(r));
  }
  ::close(fd);
  return bytes;
}

}  // namespace

std::expected<WavInfo, std::string> read_wav_header(const std::filesystem::path& path) {
  // Headers are small; the data chunk's size is judged against the file size.
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return std::unexpected(fmt::format("wav: open {}: {}", path.string(), errno_text(errno)));
  struct stat st {};
  if (::fstat(fd, &st) != 0) {
    ::close(fd);
    return std::unexpected("wav: stat failed");
  }
  // Reads at most the first 1 MiB; a data chunk that begins later is not found and gives an error.
  const std::size_t head = static_cast<std::size_t>(std::min<off_t>(st.st_size, 1 << 20));
  std::string bytes(head, '\0');
  std::size_t got = 0;
  while (got < head) {
    const ssize_t r = ::pread(fd, bytes.data() + got, head - got, static_cast<off_t>(got));
    if (r < 0 && errno == EINTR) continue;
    // An end of file or a read error ends the loop, and the parser judges the bytes that did
    // arrive.
    if (r <= 0) break;
    got += static_cast<std::size_t>(r);
  }
  ::close(fd);
  bytes.resize(got);
  auto info = parse_wav_header(bytes);
  if (!info) return info;
  // Re-judge the data size against the whole file rather than the head read.
  const std::uint64_t available = static_cast<std::uint64_t>(st.st_size) - info->data_offset;
  // With a partial read the parser could only count data inside the head. For a file of 3000058
  // bytes with a 58-byte header it finds 1048518; the declared length, stored in the 4 bytes
  // before the data, brings back 3000000.
  if (bytes.size() < static_cast<std::size_t>(st.st_size)) {
    const std::uint32_t declared = u32_at(bytes, static_cast<std::size_t>(info->data_offset - 4));
    info->data_bytes = (declared == 0 || declared == 0xFFFFFFFFu || declared > available) ? available : declared;
  }
  return info;
}

std::expected<WavAudio, std::string> read_wav(const std::filesystem::path& path) {
  auto bytes = slurp(path);
  if (!bytes) return std::unexpected(bytes.error());
  return parse_wav(*bytes);
}

// Serves both create and finalize. The header's size depends on the layout alone, so the second
// one covers exactly the bytes of the first and no samples.
std::vector<unsigned char> WavWriter::header_bytes() const {
  if (layout_ == WavLayout::Extensible) {
    const auto h = extensible_float_header(channels_, rate_, samples_);
    return {h.begin(), h.end()};
  }
  const auto h = float_header(channels_, rate_, samples_);
  return {h.begin(), h.end()};
}

std::expected<WavWriter, std::string> WavWriter::create(const std::filesystem::path& path, std::uint16_t channels,
                                                        std::uint32_t sample_rate, WavLayout layout,
                                                        std::size_t buffer_bytes) {
  if (channels == 0 || sample_rate == 0) return std::unexpected("wav: zero channels or sample rate");
  // Fails if the name already exists or is a symbolic link; the new file is readable and writable
  // by its owner alone.
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
  if (fd < 0) return std::unexpected(fmt::format("create {}: {}", path.string(), errno_text(errno)));
  WavWriter w;
  // From here on w owns the descriptor, so the error return below closes it through the
  // destructor.
  w.fd_ = fd;
  w.channels_ = channels;
  w.rate_ = sample_rate;
  w.layout_ = layout;
  // Rounded down to whole samples, with room for at least one: 10 becomes 8 and 3 becomes 4. The
  // buffer thus fills exactly, which the equality tests for a full buffer rely on.
  w.capacity_ = std::max<std::size_t>(buffer_bytes / 4 * 4, 4);
  w.buffer_ = std::make_unique_for_overwrite<unsigned char[]>(w.capacity_);
  const auto header = w.header_bytes();
  if (const int e = fs::write_all(fd, as_chars(header.data(), header.size())); e != 0) {
    return std::unexpected(fmt::format("write {}: {}", path.string(), errno_text(e)));
  }
  return w;
}

// The source is left with descriptor −1, so its destructor does nothing and its write methods
// refuse samples.
WavWriter::WavWriter(WavWriter&& o) noexcept
    : fd_(std::exchange(o.fd_, -1)),
      buffer_(std::move(o.buffer_)),
      buffered_(std::exchange(o.buffered_, 0)),
      capacity_(std::exchange(o.capacity_, 0)),
      samples_(o.samples_),
      channels_(o.channels_),
      rate_(o.rate_),
      layout_(o.layout_),
      finalized_(o.finalized_) {}

// The file this writer already holds is completed and closed first; otherwise its descriptor would
// leak. Errors from that are dropped.
WavWriter& WavWriter::operator=(WavWriter&& o) noexcept {
  if (this != &o) {
    if (fd_ >= 0) {
      (void)finalize();
      ::close(fd_);
    }
    fd_ = std::exchange(o.fd_, -1);
    buffer_ = std::move(o.buffer_);
    buffered_ = std::exchange(o.buffered_, 0);
    capacity_ = std::exchange(o.capacity_, 0);
    samples_ = o.samples_;
    channels_ = o.channels_;
    rate_ = o.rate_;
    layout_ = o.layout_;
    finalized_ = o.finalized_;
  }
  return *this;
}

// An error while completing the file is lost here, so a caller who needs to know calls finalize
// itself.
WavWriter::~WavWriter() {
  if (fd_ >= 0) {
    if (!finalized_) (void)finalize();
    ::close(fd_);
  }
}

std::expected<void, std::string> WavWriter::flush_buffer() {
  if (buffered_ == 0) return {};
  const int e = fs::write_all(fd_, as_chars(buffer_.get(), buffered_));
  // Emptied even when the write failed, so that the next sample has room in the buffer.
  buffered_ = 0;
  if (e != 0) return std::unexpected(fmt::format("wav write: {}", errno_text(e)));
  return {};
}

// Stores the value as given, without clamping. Success usually means just that the sample is
// buffered; a disk error shows up on the call that fills the buffer, or in finalize.
std::expected<void, std::string> WavWriter::write_sample(float sample) {
  if (fd_ < 0 || finalized_) return std::unexpected("wav writer finalized");
  std::uint32_t bits;
  std::memcpy(&bits, &sample, 4);
  put_u32(buffer_.get() + buffered_, bits);
  buffered_ += 4;
  ++samples_;
  if (buffered_ == capacity_) return flush_buffer();
  return {};
}

// A failed flush does not stop the loop: the remaining samples are still taken, and the first
// error is returned at the end. With an 8-byte buffer that already holds 4, three samples go in as
// one, a flush, two, and another flush.
std::expected<void, std::string> WavWriter::write_clamped(std::span<const float> samples) {
  if (fd_ < 0 || finalized_) return std::unexpected("wav writer finalized");
  std::expected<void, std::string> result;
  samples_ += samples.size();
  while (!samples.empty()) {
    // As many as fit before the buffer is full; a full buffer is written.
    const std::size_t n = std::min(samples.size(), (capacity_ - buffered_) / 4);
    unsigned char* out = buffer_.get() + buffered_;
    if constexpr (std::endian::native == std::endian::little) {
      // The file's byte order is the machine's: whole floats are copied, in
      // a loop the compiler can vectorise.
      for (std::size_t i = 0; i < n; ++i) {
        // A NaN fails both comparisons and is stored as NaN, as it is by std::clamp in the other
        // branch.
        const float clamped = std::min(std::max(samples[i], -1.0f), 1.0f);
        std::memcpy(out + i * 4, &clamped, 4);
      }
    } else {
      for (std::size_t i = 0; i < n; ++i) {
        const float clamped = std::clamp(samples[i], -1.0f, 1.0f);
        std::uint32_t bits;
        std::memcpy(&bits, &clamped, 4);
        put_u32(out + i * 4, bits);
      }
    }
    buffered_ += n * 4;
    samples = samples.subspan(n);
    if (buffered_ == capacity_) {
      if (auto flushed = flush_buffer(); !flushed && result) result = std::move(flushed);
    }
  }
  return result;
}

// Marks the writer as finalized first, so no sample can follow even if a later step fails. The
// header is rewritten even after a failed flush, whose error is then returned last. The descriptor
// stays open until the destructor or a move assignment closes it.
std::expected<void, std::string> WavWriter::finalize() {
  if (fd_ < 0) return std::unexpected("wav writer closed");
  finalized_ = true;
  auto flushed = flush_buffer();
  const auto header = header_bytes();
  if (!pwrite_all(fd_, header.data(), header.size(), 0)) {
    return std::unexpected(fmt::format("wav finalize: {}", errno_text(errno)));
  }
  // EINVAL means that the file does not support syncing, which does not count as a failure.
  if (::fsync(fd_) != 0 && errno != EINVAL) return std::unexpected(fmt::format("wav flush: {}", errno_text(errno)));
  return flushed;
}

}  // namespace tallowmere::platform
