#include "util/rng.h"

#include <cstdlib>
#include <cstring>

#include <sodium.h>

namespace tallowmere {

std::uint64_t Rng::next_u64() {
  std::uint8_t raw[8];
  fill(raw);
  std::uint64_t value = 0;
  for (int i = 7; i >= 0; --i) value = (value << 8) | raw[i];
  return value;
}

std::uint64_t Rng::uniform(std::uint64_t low, std::uint64_t high) {
  if (high <= low) return low;
  const std::uint64_t range = high - low;
  // Draws below 2^64 mod range would make the low residues more likely than
  // the others; reject them so every value in the range is equally likely.
  const std::uint64_t threshold = (0 - range) % range;
  for (;;) {
    const std::uint64_t x = next_u64();
    if (x >= threshold) return low + x % range;
  }
}

std::vector<std::uint8_t> Rng::bytes(std::size_t n) {
  std::vector<std::uint8_t> out(n);
  fill(out);
  return out;
}

namespace {

class SodiumRng final : public Rng {
 public:
  SodiumRng() {
    // Without a working random source nothing secret can be made; this is not
    // something the program can recover from.
    if (sodium_init() < 0) std::abort();
  }
  void fill(std::span<std::uint8_t> out) override {
    if (!out.empty()) randombytes_buf(out.data(), out.size());
  }
};

}  // namespace

std::shared_ptr<Rng> system_rng() {
  static const std::shared_ptr<Rng> rng = std::make_shared<SodiumRng>();
  return rng;
}

void SeededRng::fill(std::span<std::uint8_t> out) {
  std::size_t i = 0;
  while (i < out.size()) {
    // splitmix64
    state_ += 0x9e3779b97f4a7c15ULL;
    std::uint64_t z = state_;
    z = (z ^ (z >> 30)) * 0xbf58476d1ce4e5b9ULL;
    z = (z ^ (z >> 27)) * 0x94d049bb133111ebULL;
    z ^= z >> 31;
    for (int b = 0; b < 8 && i < out.size(); ++b, ++i) {
      out[i] = static_cast<std::uint8_t>(z >> (8 * b));
    }
  }
}

}  // namespace tallowmere
