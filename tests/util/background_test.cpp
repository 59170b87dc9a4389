/*
 * Checks that background work can be ended promptly by its owner, that finished work leaves the
 * running count, and that a pause reports whether it ran to its end (true) or was stopped (false).
 */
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
      // An hour's pause must not hold up the owner's going.
      EXPECT_FALSE(sleep_unless_stopped(stop, std::chrono::hours(1)));
      ++ended;
    }));
  }
  threads.stop_and_join();
  EXPECT_EQ(ended.load(), 3);
  EXPECT_EQ(threads.running(), 0u);
  // After stop_and_join() the object stays closed: spawn() returns false and the work is never
  // run.
  EXPECT_FALSE(threads.spawn([&](std::stop_token) { ++ended; }));
  EXPECT_EQ(ended.load(), 3);
}

TEST(BackgroundThreads, FinishedWorkIsNotCountedAsRunning) {
  BackgroundThreads threads;
  std::atomic<bool> done{false};
  // `done` is set while the work still counts as running, so the loop below has to wait for the
  // count too.
  ASSERT_TRUE(threads.spawn([&](std::stop_token) { done = true; }));
  while (!done.load() || threads.running() != 0u) std::this_thread::yield();
  EXPECT_EQ(threads.running(), 0u);
}

TEST(BackgroundThreads, APauseNobodyStopsRunsItsCourse) {
  std::stop_source never;
  EXPECT_TRUE(sleep_unless_stopped(never.get_token(), std::chrono::milliseconds(1)));
  std::stop_source already;
  already.request_stop();
  EXPECT_FALSE(sleep_unless_stopped(already.get_token(), std::chrono::hours(1)));
}

}  // namespace
}  // namespace tallowmere::util
