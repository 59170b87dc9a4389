// Opening links and system settings pages with the desktop's handlers.
#pragma once

#include <expected>
#include <memory>
#include <string>
#include <string_view>

namespace tallowmere::platform {

struct LaunchError {
  int code = 0;  // the launcher's result code (an errno value on Linux)
  std::string detail;
};

class Launcher {
 public:
  virtual ~Launcher() = default;

  // Opens `target` as given: a URL with the desktop's default handler, or an
  // "ms-settings:" page with the nearest settings panel of the desktop.
  // Returns without waiting for the handler.
  virtual std::expected<void, LaunchError> open(std::string_view target) = 0;
};

}  // namespace tallowmere::platform

namespace tallowmere::platform {

// The process-wide launcher: the desktop's one unless a test or the headless
// driver installed another. Safe from any thread.
std::shared_ptr<Launcher> launcher();
void set_launcher(std::shared_ptr<Launcher> launcher);
// The real one: xdg-open for URLs, gnome-control-center for settings pages.
std::shared_ptr<Launcher> make_desktop_launcher();

}  // namespace tallowmere::platform
