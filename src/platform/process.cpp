/*
 * Keeps one shared process control behind a mutex and builds the system one when first asked for.
 */
#include "platform/process.h"

#include <mutex>

namespace tallowmere::platform {

namespace {
std::mutex g_mutex;
std::shared_ptr<ProcessControl> g_control;
}  // namespace

std::shared_ptr<ProcessControl> process_control() {
  std::lock_guard lock(g_mutex);
  if (!g_control) g_control = make_system_process_control();
  return g_control;
}

// Passing null makes the next process_control() build the system one again; earlier callers keep
// the object they hold.
void set_process_control(std::shared_ptr<ProcessControl> control) {
  std::lock_guard lock(g_mutex);
  g_control = std::move(control);
}

}  // namespace tallowmere::platform
