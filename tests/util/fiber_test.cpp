// Tasks of the runtime that wait give their thread back, and come back on
// the thread they started on.
#include <gtest/gtest.h>

#include <pthread.h>

#include <atomic>
#include <chrono>
#include <future>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include "support/signal.h"
#include "util/fiber.h"
#include "util/runtime.h"

namespace tallowmere {
namespace {

using namespace std::chrono_literals;
using test::Signal;

TEST(Fibers, ParkedTasksGiveTheirThreadBack) {
  Runtime runtime(1);
  constexpr int k_parked = 100;
  std::mutex mutex;
  std::vector<std::shared_ptr<fiber::Parker>> parkers;
  std::atomic<int> woken{0};
  Signal all_parked, all_woken;
  for (int i = 0; i < k_parked; ++i) {
    runtime.spawn([&] {
      auto parker = fiber::Parker::current();
      bool last = false;
      {
        std::lock_guard lock(mutex);
        parkers.push_back(parker);
        last = parkers.size() == k_parked;
      }
      if (last) all_parked.set();
      parker->park();
      if (++woken == k_parked) all_woken.set();
    });
  }
  // Every task got the one worker in turn although none has finished.
  ASSERT_TRUE(all_parked.wait());
  Signal other;
  runtime.spawn([&] { other.set(); });
  ASSERT_TRUE(other.wait());
  EXPECT_EQ(woken.load(), 0);

  std::lock_guard lock(mutex);
  for (auto& parker : parkers) parker->unpark();
  ASSERT_TRUE(all_woken.wait());
}

TEST(Fibers, APermitGivenBeforeTheWaitIsNotLost) {
  Runtime runtime(2);
  Signal done;
  runtime.spawn([&] {
    auto parker = fiber::Parker::current();
    parker->unpark();
    parker->unpark();  // still one permit
    parker->park();    // takes it at once
    const bool timed_out = !parker->park_until(std::chrono::steady_clock::now() + 20ms);
    if (timed_out) done.set();
  });
  EXPECT_TRUE(done.wait());
}

thread_local int t_marker = 0;

TEST(Fibers, ATaskResumesOnTheThreadItStartedOnWithItsThreadLocals) {
  Runtime runtime(4);
  constexpr int k_tasks = 64;
  std::atomic<int> moved{0};
  std::atomic<int> finished{0};
  Signal done;
  for (int i = 0; i < k_tasks; ++i) {
    runtime.spawn([&, i] {
      const pthread_t home = pthread_self();
      for (int round = 0; round < 5; ++round) {
        t_marker = i;
        fiber::sleep_for(1ms);  // the other tasks run on this thread meanwhile
        if (!pthread_equal(home, pthread_self())) ++moved;
        // Whatever ran in between set its own marker; this one reads its
        // thread's current value through the same thread_local.
        t_marker = i;
        if (t_marker != i) ++moved;
      }
      if (++finished == k_tasks) done.set();
    });
  }
  ASSERT_TRUE(done.wait());
  EXPECT_EQ(moved.load(), 0);
}

TEST(Fibers, OutsideATaskWaitsBlockTheThread) {
  EXPECT_FALSE(fiber::in_fiber());
  auto parker = fiber::Parker::current();
  std::thread waker([parker] { parker->unpark(); });
  parker->park();
  waker.join();
  EXPECT_FALSE(parker->park_until(std::chrono::steady_clock::now() + 10ms));

  Runtime runtime(1);
  std::promise<bool> inside;
  runtime.spawn([&] { inside.set_value(fiber::in_fiber()); });
  EXPECT_TRUE(inside.get_future().get());
}

}  // namespace
}  // namespace tallowmere
