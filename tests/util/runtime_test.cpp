#include <gtest/gtest.h>

#include <pthread.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <future>
#include <memory>
#include <mutex>
#include <span>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "support/signal.h"
#include "util/log.h"
#include "util/runtime.h"

namespace tallowmere {
namespace {

using namespace std::chrono_literals;

using test::Signal;

std::string kernel_name_of_this_thread() {
  char buffer[32] = {};
  pthread_getname_np(pthread_self(), buffer, sizeof buffer);
  return buffer;
}

TEST(Runtime, RunsSpawnedTasksOnNamedWorkers) {
  Runtime runtime(3);
  EXPECT_EQ(runtime.pool_size(), 3u);
  std::atomic<int> count{0};
  Signal done;
  std::mutex mutex;
  std::vector<std::string> names;
  for (int i = 0; i < 100; ++i) {
    runtime.spawn([&] {
      {
        std::lock_guard lock(mutex);
        names.push_back(current_thread_name());
      }
      if (++count == 100) done.set();
    });
  }
  ASSERT_TRUE(done.wait());
  for (const auto& name : names) EXPECT_TRUE(name.starts_with("tallowmere-worker-")) << name;
}

TEST(Runtime, DefaultPoolHasAtLeastFourThreads) {
  Runtime runtime;
  EXPECT_GE(runtime.pool_size(), 4u);
}

TEST(Runtime, OneShotTimersFireInDelayOrder) {
  Runtime runtime(1);
  std::mutex mutex;
  std::string order;
  Signal done;
  auto record = [&](char c) {
    return [&, c] {
      std::lock_guard lock(mutex);
      order += c;
      if (order.size() == 4) done.set();
    };
  };
  runtime.after(60ms, record('d'));
  runtime.after(20ms, record('b'));
  runtime.after(40ms, record('c'));
  runtime.after(0ms, record('a'));
  ASSERT_TRUE(done.wait());
  EXPECT_EQ(order, "abcd");
}

TEST(Runtime, PeriodicTimerCancelledFromInsideStops) {
  Runtime runtime(1);
  std::atomic<int> runs{0};
  std::atomic<Runtime::TimerId> id{0};
  Signal third;
  id = runtime.every(5ms, [&] {
    if (++runs == 3) {
      runtime.cancel(id.load());
      third.set();
    }
  });
  ASSERT_NE(id.load(), 0u);
  ASSERT_TRUE(third.wait());
  // On a single worker the sentinel can only run after every tick that was
  // due before it; a live timer would have ticked several more times.
  Signal sentinel;
  runtime.after(60ms, [&] { sentinel.set(); });
  ASSERT_TRUE(sentinel.wait());
  EXPECT_EQ(runs.load(), 3);
}

TEST(Runtime, CancelledTimerNeverRuns) {
  Runtime runtime(2);
  std::atomic<bool> ran{false};
  const auto id = runtime.after(30ms, [&] { ran = true; });
  runtime.cancel(id);
  runtime.cancel(id);            // twice is harmless
  runtime.cancel(id + 1000);     // so is an unknown id
  Signal sentinel;
  runtime.after(90ms, [&] { sentinel.set(); });
  ASSERT_TRUE(sentinel.wait());
  EXPECT_FALSE(ran.load());
}

TEST(Runtime, ShutdownWaitsForRunningAndQueuedTasksThenDropsNewWork) {
  Runtime runtime(1);
  Signal started, release;
  std::atomic<bool> long_task_done{false};
  std::atomic<int> queued_done{0};
  runtime.spawn([&] {
    started.set();
    release.wait();
    long_task_done = true;
  });
  for (int i = 0; i < 10; ++i) runtime.spawn([&] { ++queued_done; });
  const auto pending = runtime.after(10min, [] {});
  ASSERT_TRUE(started.wait());

  bool done_when_returned = false;
  int queued_when_returned = 0;
  std::thread stopper([&] {
    runtime.shutdown();
    done_when_returned = long_task_done.load();
    queued_when_returned = queued_done.load();
  });
  release.set();
  stopper.join();  // would hang here if the ten-minute timer were not cancelled
  EXPECT_TRUE(done_when_returned);
  EXPECT_EQ(queued_when_returned, 10);

  std::atomic<bool> late{false};
  runtime.spawn([&] { late = true; });
  runtime.spawn_blocking("tallowmere-late", [&] { late = true; });
  EXPECT_EQ(runtime.after(0ms, [&] { late = true; }), 0u);
  runtime.cancel(pending);
  runtime.shutdown();  // idempotent
  EXPECT_FALSE(late.load());
}

TEST(Runtime, BlockingTasksDoNotTakePoolThreads) {
  Runtime runtime(2);
  Signal release;
  std::atomic<int> blocking_started{0};
  Signal both_started;
  std::mutex mutex;
  std::vector<std::string> full_names, kernel_names;
  for (int i = 0; i < 2; ++i) {
    runtime.spawn_blocking("tallowmere-live-transcribe", [&] {
      {
        std::lock_guard lock(mutex);
        full_names.push_back(current_thread_name());
        kernel_names.push_back(kernel_name_of_this_thread());
      }
      if (++blocking_started == 2) both_started.set();
      release.wait();
    });
  }
  ASSERT_TRUE(both_started.wait());
  Signal pooled_a, pooled_b;
  runtime.spawn([&] { pooled_a.set(); });
  runtime.spawn([&] { pooled_b.set(); });
  const bool pool_ran = pooled_a.wait() && pooled_b.wait();
  release.set();
  EXPECT_TRUE(pool_ran);
  runtime.shutdown();  // waits for the blocking threads
  EXPECT_EQ(full_names, (std::vector<std::string>(2, "tallowmere-live-transcribe")));
  EXPECT_EQ(kernel_names, (std::vector<std::string>(2, "tm-live-transcr")));
}

// What a blocking thread does after its task (destroying its thread_local
// values) happens before shutdown returns: the thread is joined, not merely
// seen to finish its task. The exit lingers until the test has looked, or
// for a moment when shutdown (rightly) cannot return before it.
struct Looked {
  std::mutex mutex;
  std::condition_variable changed;
  bool done = false;
};

struct LingeringExit {
  std::atomic<bool>* exited = nullptr;
  Looked* looked = nullptr;
  ~LingeringExit() {
    if (exited == nullptr) return;
    {
      std::unique_lock lock(looked->mutex);
      looked->changed.wait_for(lock, 300ms, [&] { return looked->done; });
    }
    exited->store(true);
  }
};

TEST(Runtime, ShutdownJoinsBlockingThreadsToTheirEnd) {
  std::atomic<bool> exited{false};
  Looked looked;
  {
    Runtime runtime(1);
    runtime.spawn_blocking("tallowmere-lingering", [&] {
      thread_local LingeringExit lingering;
      lingering.exited = &exited;
      lingering.looked = &looked;
    });
    runtime.shutdown();
    EXPECT_TRUE(exited.load());
    {
      std::lock_guard lock(looked.mutex);
      looked.done = true;
    }
    looked.changed.notify_all();
  }
}

TEST(Runtime, ThrowingTaskIsLoggedAndDoesNotKillItsWorker) {
  std::mutex mutex;
  std::vector<std::string> errors;
  log::set_console_sink([](std::string_view) {});
  log::set_hook([&](log::Level level, std::string_view target, std::string_view message,
                    std::span<const log::Field> fields) {
    if (level != log::Level::Error || target != "tallowmere::runtime") return;
    std::string line(message);
    for (const auto& field : fields) line += " " + std::string(field.key) + "=" + field.value;
    std::lock_guard lock(mutex);
    errors.push_back(line);
  });
  {
    Runtime runtime(1);
    runtime.spawn([] { throw std::runtime_error("boom"); });
    Signal after;
    runtime.spawn([&] { after.set(); });
    EXPECT_TRUE(after.wait());
  }
  log::set_hook(nullptr);
  log::set_console_sink(nullptr);
  EXPECT_EQ(errors, (std::vector<std::string>{"uncaught exception in task thread=tallowmere-worker-0 error=boom"}));
}

// The process-wide runtime outlives the static objects (it is ended by the
// program, not by exit), so work it is handed while they end (a timer that
// comes due during a slow exit) must still find everything it runs on.
TEST(Runtime, WorkHandedOverWhileTheProcessEndsStillRuns) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");  // a fresh process of its own to end
  EXPECT_EXIT(
      {
        auto& runtime = async_runtime();
        auto ran = std::make_shared<std::atomic<unsigned long>>(0);
        // Hands over one task at a time, for as long as the process lasts:
        // through the end of every static object, up to the last moment.
        std::thread([&runtime, ran] {
          for (unsigned long handed = 1;; ++handed) {
            runtime.spawn([ran] { ran->fetch_add(1); });
            while (ran->load() < handed) std::this_thread::yield();
          }
        }).detach();
        while (ran->load() < 100) std::this_thread::yield();
        std::exit(0);
      },
      ::testing::ExitedWithCode(0), "");
}

TEST(ThreadName, KernelNameShortensPrefixAndCuts) {
  struct Case {
    const char* name;
    const char* kernel;
  };
  const Case cases[] = {
      {"tallowmere-hotkey-hook", "tm-hotkey-hook"},
      {"tallowmere-hotkey-dispatch", "tm-hotkey-dispa"},
      {"tallowmere-omi-live-transcribe", "tm-omi-live-tra"},
      {"tallowmere-audio", "tm-audio"},
      {"tallowmere", "tallowmere"},
      {"exactly-15-char", "exactly-15-char"},
      {"sixteen-chars-xx", "sixteen-chars-x"},
      {"", ""},
      // Eight two-byte letters: the cut falls inside the eighth, which goes.
      {"\xc3\xa9\xc3\xa9\xc3\xa9\xc3\xa9\xc3\xa9\xc3\xa9\xc3\xa9\xc3\xa9",
       "\xc3\xa9\xc3\xa9\xc3\xa9\xc3\xa9\xc3\xa9\xc3\xa9\xc3\xa9"},
  };
  for (const auto& c : cases) EXPECT_EQ(kernel_thread_name(c.name), c.kernel) << c.name;
}

TEST(ThreadName, SetOnAThreadKeepsTheFullNameForItself) {
  std::string full, kernel;
  std::thread([&] {
    set_thread_name("tallowmere-heldkey-poll");
    full = current_thread_name();
    kernel = kernel_name_of_this_thread();
  }).join();
  EXPECT_EQ(full, "tallowmere-heldkey-poll");
  EXPECT_EQ(kernel, "tm-heldkey-poll");
}

}  // namespace
}  // namespace tallowmere
