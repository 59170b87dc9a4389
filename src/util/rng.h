// Randomness comes through an Rng so that jitter and draws are reproducible
// in tests. The system one is a CSPRNG (libsodium); never seed it.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>
#include <vector>

namespace tallowmere {

class Rng {
 public:
  virtual ~Rng() = default;
  virtual void fill(std::span<std::uint8_t> out) = 0;

  std::uint64_t next_u64();
  // Uniform in [low, high); returns low when high <= low.
  std::uint64_t uniform(std::uint64_t low, std::uint64_t high);
  std::vector<std::uint8_t> bytes(std::size_t n);
};

// Cryptographically secure; safe from any thread.
std::shared_ptr<Rng> system_rng();

// Deterministic (splitmix64) for tests; not safe to share between threads.
class SeededRng final : public Rng {
 public:
  explicit SeededRng(std::uint64_t seed) : state_(seed) {}
  void fill(std::span<std::uint8_t> out) override;

 private:
  std::uint64_t state_;
};

}  // namespace tallowmere
