// Opens links with xdg-open and settings pages with the GNOME settings
// panels, started with posix_spawnp and an argument vector (no shell), so a
// link can never become part of a command line.
#include <spawn.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <string>
#include <chrono>
#include <vector>

#include "platform/launcher.h"
#include "util/event_loop.h"
#include "util/log.h"

extern char** environ;

namespace tallowmere::platform {

namespace {

// The nearest desktop settings panel of each settings page the program
// opens; a page without one is not supported here.
std::optional<std::string_view> settings_panel(std::string_view page) {
  if (page == "ms-settings:bluetooth") return "bluetooth";
  if (page == "ms-settings:notifications") return "notifications";
  if (page == "ms-settings:privacy-microphone") return "microphone";
  if (page == "ms-settings:privacy-radios") return "bluetooth";
  return std::nullopt;
}

// Without a descriptor of the child (a kernel before pidfd_open): look once a
// second whether it has ended.
void reap_by_polling(pid_t pid) {
  EventLoop::shared().call_after(std::chrono::seconds(1), [pid] {
    int status = 0;
    if (::waitpid(pid, &status, WNOHANG) == 0) reap_by_polling(pid);
  });
}

// Reaps a started handler once it ends, so it leaves no zombie, without a
// thread waiting for it (a settings panel may stay open for hours): the
// process's event loop watches the child's descriptor, which becomes
// readable when the child exits.
void reap_when_done(pid_t pid) {
  // Through syscall(): Debian 12's <sys/pidfd.h> declares the wrapper without
  // C linkage.
  const int fd = static_cast<int>(::syscall(SYS_pidfd_open, pid, 0));
  if (fd < 0) {
    reap_by_polling(pid);
    return;
  }
  auto& loop = EventLoop::shared();
  loop.post([&loop, pid, fd] {
    loop.watch(fd, EventLoop::k_readable, [&loop, pid, fd](int) {
      int status = 0;
      if (::waitpid(pid, &status, WNOHANG) == 0) return;
      loop.unwatch(fd);
      ::close(fd);
    });
  });
}

class DesktopLauncher final : public Launcher {
 public:
  std::expected<void, LaunchError> open(std::string_view target) override {
    std::vector<std::string> argv;
    if (target.starts_with("ms-settings:")) {
      auto panel = settings_panel(target);
      if (!panel) return std::unexpected(LaunchError{ENOTSUP, "no desktop settings panel for this page"});
      argv = {"gnome-control-center", std::string(*panel)};
    } else {
      argv = {"xdg-open", std::string(target)};
    }
    return spawn(argv);
  }

 private:
  static std::expected<void, LaunchError> spawn(const std::vector<std::string>& args) {
    std::vector<char*> argv;
    for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    pid_t pid = 0;
    const int rc = posix_spawnp(&pid, argv[0], nullptr, nullptr, argv.data(), environ);
    if (rc != 0) {
      log::warn("tallowmere_lib", "open failed", {{"program", args[0]}, {"error", std::strerror(rc)}});
      return std::unexpected(LaunchError{rc, std::strerror(rc)});
    }
    reap_when_done(pid);
    return {};
  }
};

}  // namespace

std::shared_ptr<Launcher> make_desktop_launcher() { return std::make_shared<DesktopLauncher>(); }

}  // namespace tallowmere::platform
