/*
 * Tests the clock and the random source that other code can swap for predictable ones.
 * VirtualClock keeps a wall and a monotonic time that move only when told to. The generator tests
 * feed uniform() with scripted draws, so that each result can be worked out by hand and the number
 * of draws used can be checked.
 */
#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <deque>
#include <limits>
#include <vector>

#include "util/clock.h"
#include "util/rng.h"

namespace tallowmere {
namespace {

using namespace std::chrono_literals;

TEST(VirtualClock, SleepAdvancesBothClocksAndIsRecorded) {
  VirtualClock clock;
  const auto wall = clock.now();
  const auto mono = clock.instant();
  clock.sleep_for(300ms);
  clock.sleep_for(600ms);
  EXPECT_EQ(clock.now() - wall, 900ms);
  EXPECT_EQ(clock.instant() - mono, 900ms);
  EXPECT_EQ(clock.sleeps(), (std::vector<std::chrono::milliseconds>{300ms, 600ms}));
}

TEST(VirtualClock, SetMovesOnlyTheWallClock) {
  VirtualClock clock;
  const auto mono = clock.instant();
  clock.set(Clock::WallTime{std::chrono::seconds{10}});
  EXPECT_EQ(clock.unix_seconds(), 10);
  EXPECT_EQ(clock.instant(), mono);
  clock.advance(-5s);  // the monotonic clock never goes back
  EXPECT_EQ(clock.instant(), mono);
  clock.advance(1500ms);
  // 10 s from set() plus 1.5 s. The advance by -5 s left the wall clock alone as well, or this
  // would read 6500.
  EXPECT_EQ(clock.unix_millis(), 11'500);
  EXPECT_EQ(clock.instant() - mono, 1500ms);
}

TEST(Clock, UnixReadingsFloorBeforeTheEpoch) {
  struct Case {
    std::chrono::milliseconds since_epoch;
    std::int64_t seconds;
    std::int64_t millis;
  };
  // Rounding goes down and not towards zero: -1 ms lies in second -1 and -1001 ms in second -2,
  // where plain integer division would give 0 and -1.
  const Case cases[] = {
      {1'700'000'000'999ms, 1'700'000'000, 1'700'000'000'999},
      {0ms, 0, 0},
      {-1ms, -1, -1},
      {-1000ms, -1, -1000},
      {-1001ms, -2, -1001},
  };
  for (const auto& c : cases) {
    VirtualClock clock(Clock::WallTime{c.since_epoch});
    EXPECT_EQ(clock.unix_seconds(), c.seconds) << c.since_epoch.count();
    EXPECT_EQ(clock.unix_millis(), c.millis) << c.since_epoch.count();
  }
}

TEST(SeededRng, ProducesTheSplitmix64Sequence) {
  // Reference outputs of splitmix64 seeded with 0.
  SeededRng rng(0);
  EXPECT_EQ(rng.next_u64(), 0xe220a8397b1dcdafULL);
  EXPECT_EQ(rng.next_u64(), 0x6e789e6aa1b965f4ULL);
  EXPECT_EQ(rng.next_u64(), 0x06c45d188009454fULL);
}

// Hands out scripted 64-bit draws.
class ScriptedRng final : public Rng {
 public:
  explicit ScriptedRng(std::deque<std::uint64_t> draws) : draws_(std::move(draws)) {}
  // Serves only requests of exactly 8 bytes, lowest byte first, so a draw of 5 is written as 05
  // followed by seven zeros. A failed ASSERT returns early and leaves `out` as it was.
  void fill(std::span<std::uint8_t> out) override {
    ASSERT_EQ(out.size(), 8u);
    ASSERT_FALSE(draws_.empty());
    const std::uint64_t v = draws_.front();
    draws_.pop_front();
    for (std::size_t i = 0; i < 8; ++i) out[i] = static_cast<std::uint8_t>(v >> (8 * i));
  }
  // Lets a test prove how many draws were used, rejected ones included.
  std::size_t left() const { return draws_.size(); }

 private:
  std::deque<std::uint64_t> draws_;
};

TEST(Rng, UniformRejectsDrawsThatWouldBiasTheResult) {
  // 2^64 mod 3 == 1, so a draw of 0 would favour the lowest value: it is
  // rejected and the next draw (5 -> 5 mod 3 == 2) is used.
  ScriptedRng rng({0, 5});
  EXPECT_EQ(rng.uniform(10, 13), 12u);
  EXPECT_EQ(rng.left(), 0u);
}

TEST(Rng, UniformEdges) {
  const auto max = std::numeric_limits<std::uint64_t>::max();
  ScriptedRng rng({max - 1, max, 7});
  EXPECT_EQ(rng.uniform(5, 5), 5u);   // empty range: no draw
  EXPECT_EQ(rng.uniform(9, 2), 9u);   // inverted range: no draw
  EXPECT_EQ(rng.uniform(0, max), max - 1);  // widest range: the top value
  EXPECT_EQ(rng.uniform(1, max), 2u);       // max mod (max - 1) == 1
  // A range of one value still uses up a draw: 7 mod 1 == 0 gives 100, and the script is empty
  // afterwards.
  EXPECT_EQ(rng.uniform(100, 101), 100u);
  EXPECT_EQ(rng.left(), 0u);
}

TEST(Rng, UniformStaysInRangeAndReachesBothEnds) {
  SeededRng rng(42);
  bool low_seen = false, high_seen = false;
  // With 150 possible values each is hit about 13 times on average, and the fixed seed makes every
  // run the same.
  for (int i = 0; i < 2000; ++i) {
    const auto v = rng.uniform(150, 300);
    ASSERT_GE(v, 150u);
    ASSERT_LT(v, 300u);
    low_seen |= v == 150;
    high_seen |= v == 299;
  }
  EXPECT_TRUE(low_seen);
  EXPECT_TRUE(high_seen);
}

TEST(SystemRng, DrawsDiffer) {
  auto rng = system_rng();
  // Compares the pointers: both calls hand out the same generator.
  EXPECT_EQ(rng, system_rng());
  const auto a = rng->bytes(32);
  const auto b = rng->bytes(32);
  EXPECT_EQ(a.size(), 32u);
  EXPECT_NE(a, b);
}

}  // namespace
}  // namespace tallowmere
