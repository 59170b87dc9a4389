/*
 * Keeps one process-wide list of notices behind a mutex; posting appends under the lock, then
 * calls the listener.
 */
#include "util/notices.h"

#include <algorithm>
#include <mutex>

namespace tallowmere::notices {

namespace {

struct Board {
  std::mutex mutex;
  std::vector<Notice> posted;
  std::function<void(const Notice&)> listener;
};

Board& board() {
  static Board b;
  return b;
}

}  // namespace

void post(std::string_view id, std::string_view text) {
  Notice notice{std::string(id), std::string(text)};
  std::function<void(const Notice&)> listener;
  {
    auto& b = board();
    std::lock_guard lock(b.mutex);
    // Check and append share one lock, so concurrent posts of an id add it once; the first text
    // stays.
    if (std::any_of(b.posted.begin(), b.posted.end(), [&](const Notice& n) { return n.id == id; })) return;
    b.posted.push_back(notice);
    // Copied, so a replaced listener may still get this notice after set_listener returns.
    listener = b.listener;
  }
  // Outside the lock: the listener may read all().
  if (listener) listener(notice);
}

std::vector<Notice> all() {
  auto& b = board();
  std::lock_guard lock(b.mutex);
  return b.posted;
}

// Earlier notices are not replayed to the new listener.
void set_listener(std::function<void(const Notice&)> listener) {
  auto& b = board();
  std::lock_guard lock(b.mutex);
  b.listener = std::move(listener);
}

void reset() {
  auto& b = board();
  std::lock_guard lock(b.mutex);
  // The listener stays; cleared ids can be posted again.
  b.posted.clear();
}

}  // namespace tallowmere::notices
