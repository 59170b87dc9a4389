#include "util/background.h"

#include <algorithm>
#include <condition_variable>
#include <system_error>

namespace tallowmere::util {

bool sleep_unless_stopped(const std::stop_token& stop, std::chrono::milliseconds duration) {
  std::mutex mutex;
  std::condition_variable_any woken;
  std::unique_lock lock(mutex);
  woken.wait_for(lock, stop, duration, [] { return false; });
  return !stop.stop_requested();
}

namespace {

struct Ending {
  std::mutex mutex;
  std::condition_variable woken;
  std::atomic<bool> ending{false};
};

Ending& ending() {
  // Never destroyed: sleepers may look at it during the static objects' end.
  static auto* state = new Ending();
  return *state;
}

// Threads handed over by owners that went on them. A static object, so
// that what is still here when the process exits is joined then instead of
// ending the process with std::terminate.
struct LeftThreads {
  std::mutex mutex;
  std::vector<std::thread> threads;
  std::vector<std::jthread> jthreads;

  template <class T>
  static void join(T& t) {
    if (!t.joinable()) return;
    if (t.get_id() != std::this_thread::get_id()) {
      t.join();
    } else {
      // Only a thread handed over here ending the process itself gets here;
      // it is at its very end and cannot wait for itself.
      t.detach();
    }
  }

  void join_all() {
    std::vector<std::thread> taken;
    std::vector<std::jthread> taken_j;
    {
      std::lock_guard lock(mutex);
      taken.swap(threads);
      taken_j.swap(jthreads);
    }
    for (auto& t : taken) join(t);
    for (auto& t : taken_j) join(t);
  }
  ~LeftThreads() { join_all(); }
};

LeftThreads& left_threads() {
  static LeftThreads threads;
  return threads;
}

}  // namespace

bool process_ending() { return ending().ending.load(); }

void begin_process_end() {
  auto& e = ending();
  {
    std::lock_guard lock(e.mutex);
    e.ending.store(true);
  }
  e.woken.notify_all();
}

bool sleep_unless_ending(std::chrono::milliseconds duration) {
  auto& e = ending();
  std::unique_lock lock(e.mutex);
  return !e.woken.wait_for(lock, duration, [&] { return e.ending.load(); });
}

void join_later(std::thread thread) {
  if (!thread.joinable()) return;
  auto& left = left_threads();
  std::lock_guard lock(left.mutex);
  left.threads.push_back(std::move(thread));
}

void join_later(std::jthread thread) {
  if (!thread.joinable()) return;
  auto& left = left_threads();
  std::lock_guard lock(left.mutex);
  left.jthreads.push_back(std::move(thread));
}

void join_threads_left() { left_threads().join_all(); }

bool BackgroundThreads::spawn(std::function<void(std::stop_token)> work) {
  std::vector<Entry> finished;
  std::lock_guard lock(mutex_);
  if (stopped_) return false;
  // Finished threads are joined as new ones start, so a long-lived owner
  // keeps no more entries than it has work running.
  auto split = std::stable_partition(entries_.begin(), entries_.end(), [](const Entry& e) { return !e.done->load(); });
  std::move(split, entries_.end(), std::back_inserter(finished));
  entries_.erase(split, entries_.end());
  auto done = std::make_shared<std::atomic<bool>>(false);
  try {
    std::jthread thread([work = std::move(work), done](std::stop_token stop) {
      work(std::move(stop));
      done->store(true);
    });
    entries_.push_back(Entry{std::move(done), std::move(thread)});
  } catch (const std::system_error&) {
    return false;
  }
  return true;
}

void BackgroundThreads::stop_and_join() {
  std::vector<Entry> entries;
  {
    std::lock_guard lock(mutex_);
    stopped_ = true;
    entries.swap(entries_);
  }
  for (auto& e : entries) e.thread.request_stop();
  for (auto& e : entries) {
    if (e.thread.joinable()) e.thread.join();
  }
}

std::size_t BackgroundThreads::running() {
  std::lock_guard lock(mutex_);
  return static_cast<std::size_t>(
      std::count_if(entries_.begin(), entries_.end(), [](const Entry& e) { return !e.done->load(); }));
}

}  // namespace tallowmere::util
