// The argument vector from /proc/self/cmdline, a new program started with
// posix_spawn (an argument vector, never a shell), and an immediate exit.
#include <signal.h>
#include <spawn.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include <fmt/format.h>

#include "platform/process.h"
#include "util/fs.h"

extern char** environ;

namespace tallowmere::platform {

namespace {

// Undoes what a spawn action setter left behind, whatever happens.
struct SpawnSetup {
  posix_spawn_file_actions_t actions;
  posix_spawnattr_t attributes;
  SpawnSetup() {
    posix_spawn_file_actions_init(&actions);
    posix_spawnattr_init(&attributes);
  }
  ~SpawnSetup() {
    posix_spawn_file_actions_destroy(&actions);
    posix_spawnattr_destroy(&attributes);
  }
  SpawnSetup(const SpawnSetup&) = delete;
  SpawnSetup& operator=(const SpawnSetup&) = delete;
};

class SystemProcessControl final : public ProcessControl {
 public:
  std::expected<std::vector<std::string>, PlatformError> arguments() const override {
    auto text = fs::read_file("/proc/self/cmdline");
    if (!text) return std::unexpected(PlatformError::os("read /proc/self/cmdline: " + text.error().message));
    std::vector<std::string> args;
    std::size_t start = 0;
    while (start < text->size()) {
      std::size_t end = text->find('\0', start);
      if (end == std::string::npos) end = text->size();
      args.emplace_back(text->substr(start, end - start));
      start = end + 1;
    }
    if (args.empty()) return std::unexpected(PlatformError::os("/proc/self/cmdline is empty"));
    return args;
  }

  std::expected<void, PlatformError> start(const std::filesystem::path& program,
                                           const std::vector<std::string>& args) override {
    std::vector<char*> argv;
    for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
    if (argv.empty()) argv.push_back(const_cast<char*>(program.c_str()));
    argv.push_back(nullptr);

    SpawnSetup setup;
    // Our sockets, lock files and databases stay ours: only the standard
    // streams pass to the new program.
    posix_spawn_file_actions_addclosefrom_np(&setup.actions, STDERR_FILENO + 1);
    // The calling thread may block signals, and the process may ignore
    // some (SIGPIPE); the new program starts as a fresh launch would.
    sigset_t none;
    sigemptyset(&none);
    sigset_t all;
    sigfillset(&all);
    posix_spawnattr_setsigmask(&setup.attributes, &none);
    posix_spawnattr_setsigdefault(&setup.attributes, &all);
    posix_spawnattr_setflags(&setup.attributes, POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);

    pid_t pid = 0;
    const int rc = posix_spawn(&pid, program.c_str(), &setup.actions, &setup.attributes, argv.data(), environ);
    if (rc != 0) return std::unexpected(PlatformError::os(fmt::format("start {}: {}", program.string(), std::strerror(rc))));
    return {};
  }

  void exit_now(int code) override {
    // Only the output streams: fflush(nullptr) would also wait for the
    // lock of standard input, which a reader blocked in a read holds.
    std::fflush(stdout);
    std::fflush(stderr);
    std::_Exit(code);
  }
};

}  // namespace

std::shared_ptr<ProcessControl> make_system_process_control() { return std::make_shared<SystemProcessControl>(); }

}  // namespace tallowmere::platform
