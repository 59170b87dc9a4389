#include "platform/launcher.h"

#include <mutex>

namespace tallowmere::platform {

namespace {
std::mutex g_mutex;
std::shared_ptr<Launcher> g_launcher;
}  // namespace

std::shared_ptr<Launcher> launcher() {
  std::lock_guard lock(g_mutex);
  if (!g_launcher) g_launcher = make_desktop_launcher();
  return g_launcher;
}

void set_launcher(std::shared_ptr<Launcher> launcher) {
  std::lock_guard lock(g_mutex);
  g_launcher = std::move(launcher);
}

}  // namespace tallowmere::platform
