/*
 * Runs an owner's side work on threads that can be asked to stop. spawn, running and stop_and_join
 * share the entry list under one mutex, and each entry's `done` flag tells finished threads from
 * busy ones without joining them.
 */
#include "util/background.h"

#include <condition_variable>

#include <algorithm>
#include <system_error>

namespace tallowmere::util {

bool sleep_unless_stopped(const std::stop_token& stop, std::chrono::milliseconds duration) {
  std::mutex mutex;
  std::condition_variable_any woken;
  std::unique_lock lock(mutex);
  // Nobody notifies this condition and the predicate is constantly false, so only a stop request
  // or the timeout ends the wait.
  woken.wait_for(lock, stop, duration, [] { return false; });
  return !stop.stop_requested();
}

bool BackgroundThreads::spawn(std::function<void(std::stop_token)> work) {
  // Declared before the lock so that it is destroyed after it: the joins in its destructor then
  // run with the mutex released.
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
    // Taken out under the lock and joined outside it, so work that calls spawn or running while it
    // winds down does not deadlock.
    entries.swap(entries_);
  }
  // All are asked before the first join, so they wind down side by side.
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
