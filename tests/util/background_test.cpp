#include "util/background.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>

namespace tallowmere::util {
namespace {

using namespace std::chrono_literals;

TEST(BackgroundThreads, StopAndJoinEndsWorkThatWaitsForTheStopAndRefusesMore) {
  std::atomic<int> ended{0};
  BackgroundThreads threads;
  for (int i = 0; i < 3; ++i) {
    ASSERT_TRUE(threads.spawn([&](std::stop_token stop) {
      std::mutex m;
      std::condition_variable_any cv;
      std::unique_lock lock(m);
      cv.wait(lock, stop, [] { return false; });
      ++ended;
    }));
  }
  threads.stop_and_join();
  EXPECT_EQ(ended.load(), 3);
  EXPECT_EQ(threads.running(), 0u);
  EXPECT_FALSE(threads.spawn([&](std::stop_token) { ++ended; }));
  EXPECT_EQ(ended.load(), 3);
}

TEST(BackgroundThreads, FinishedWorkIsNotCountedAsRunning) {
  BackgroundThreads threads;
  std::atomic<bool> done{false};
  ASSERT_TRUE(threads.spawn([&](std::stop_token) { done = true; }));
  while (!done.load() || threads.running() != 0u) std::this_thread::yield();
  EXPECT_EQ(threads.running(), 0u);
}

}  // namespace
}  // namespace tallowmere::util
