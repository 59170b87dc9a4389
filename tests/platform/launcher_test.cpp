// The desktop launcher against a stand-in xdg-open on PATH: a handler that
// stays open costs no thread of ours while it runs, and is reaped (no
// zombie) once it ends.
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <sstream>
#include <string>
#include <thread>

#include "platform/launcher.h"
#include "support/temp_dir.h"
#include "util/event_loop.h"

namespace tallowmere::platform {
namespace {

std::size_t thread_count() {
  std::size_t n = 0;
  for ([[maybe_unused]] const auto& entry : std::filesystem::directory_iterator("/proc/self/task")) ++n;
  return n;
}

// Child processes of this one, zombies included.
std::size_t child_count() {
  std::size_t n = 0;
  const std::string me = std::to_string(::getpid());
  for (const auto& entry : std::filesystem::directory_iterator("/proc")) {
    const std::string name = entry.path().filename().string();
    if (name.find_first_not_of("0123456789") != std::string::npos) continue;
    std::ifstream stat(entry.path() / "stat");
    std::string line;
    if (!std::getline(stat, line)) continue;
    // "pid (comm) state ppid ...": the command may hold blanks and parentheses.
    const auto close = line.rfind(')');
    if (close == std::string::npos) continue;
    std::istringstream rest(line.substr(close + 1));
    std::string state, ppid;
    rest >> state >> ppid;
    if (ppid == me) ++n;
  }
  return n;
}

bool wait_until(const std::function<bool()>& done) {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  while (!done()) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::yield();
  }
  return true;
}

TEST(DesktopLauncher, AHandlerThatStaysOpenTakesNoThreadAndIsReapedWhenItEnds) {
  test::TempDir dir;
  const auto go = dir.path() / "go";
  const auto started = dir.path() / "started";
  const auto script = dir.path() / "xdg-open";
  {
    std::ofstream out(script);
    out << "#!/bin/sh\n: > '" << started.string() << "'\nwhile [ ! -e '" << go.string()
        << "' ]; do sleep 0.05; done\n";
  }
  ::chmod(script.c_str(), 0700);
  const char* old_path = std::getenv("PATH");
  const std::string saved = old_path != nullptr ? old_path : "";
  ::setenv("PATH", (dir.path().string() + ":" + saved).c_str(), 1);

  (void)EventLoop::shared();  // runs in the program from its start
  ASSERT_EQ(child_count(), 0u);
  const std::size_t before = thread_count();
  auto launched = make_desktop_launcher()->open("https://example.com/");
  ::setenv("PATH", saved.c_str(), 1);
  ASSERT_TRUE(launched.has_value()) << launched.error().detail;
  ASSERT_TRUE(wait_until([&] { return std::filesystem::exists(started); }));
  EXPECT_EQ(thread_count(), before);

  std::ofstream(go).put('\n');
  EXPECT_TRUE(wait_until([] { return child_count() == 0; })) << "the handler was left a zombie";
}

}  // namespace
}  // namespace tallowmere::platform
