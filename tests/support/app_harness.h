// Drives the built program on the test's X server: starts it with private
// data, config and runtime folders, talks to its test control socket
// (TALLOWMERE_TEST_CONTROL), and runs later launches of it. A window manager
// (openbox) runs where focus matters. Every wait has a deadline.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "support/temp_dir.h"
#include "util/json.h"

namespace tallowmere::test {

using namespace std::chrono_literals;

// Why the desktop tests cannot run here, or nothing.
std::optional<std::string> display_unavailable();

class Spawned {
 public:
  Spawned(const std::vector<std::string>& argv, const std::vector<std::string>& env,
          const std::filesystem::path& output);
  ~Spawned();  // kills what still runs
  Spawned(const Spawned&) = delete;
  Spawned& operator=(const Spawned&) = delete;

  pid_t pid() const { return pid_; }
  // The exit status (or 128 + signal) once it ended, nothing at the deadline.
  std::optional<int> wait(std::chrono::milliseconds deadline);
  void signal(int sig);

 private:
  pid_t pid_ = -1;
  std::optional<int> status_;
};

class AppHarness {
 public:
  AppHarness();
  ~AppHarness();

  // Starts openbox and waits until it manages the screen.
  void start_window_manager();
  // Starts the program with `args` after its path and waits until its three
  // pages are ready and setup is done.
  void start(const std::vector<std::string>& args = {});
  // A later launch with `args`; its exit status.
  std::optional<int> launch_again(const std::vector<std::string>& args,
                                  std::chrono::milliseconds deadline = 20s);

  // One request on the control socket; the answer's "ok" value, or throws
  // with its "err".
  json::Json request(const json::Json& request, std::chrono::milliseconds deadline = 20s);
  json::Json window(const std::string& label) { return request({{"op", "window"}, {"window", label}}); }
  json::Json state(const std::string& label) { return request({{"op", "state"}, {"window", label}}); }
  // Runs an async function body in a page; its awaited value.
  json::Json eval(const std::string& label, const std::string& body) {
    return request({{"op", "eval"}, {"window", label}, {"js", body}});
  }
  // The events a page received so far (its test log).
  json::Json events(const std::string& label) { return eval(label, "return window.__TALLOWMERE_TEST_EVENTS__ || [];"); }

  // Polls `condition` until it holds or the deadline passes.
  template <class F>
  bool wait_until(F condition, std::chrono::milliseconds deadline = 15s) {
    const auto end = std::chrono::steady_clock::now() + deadline;
    while (true) {
      if (condition()) return true;
      if (std::chrono::steady_clock::now() >= end) return false;
      pause();
    }
  }

  std::string output() const;   // the program's standard output and error
  Spawned& process() { return *app_; }
  const TempDir& dir() const { return dir_; }
  std::vector<std::string> environment() const;
  // Variables the program gets besides the harness's own ("NAME=value").
  void add_environment(std::string name_value) { extra_env_.push_back(std::move(name_value)); }
  // The program's browser: a stand-in xdg-open, first on its PATH, that
  // records every URL it is asked to open. Call before start().
  void record_browser();
  // The first URL the program asked the browser to open; empty until then.
  std::string first_opened_url() const;

 private:
  static void pause();
  TempDir dir_;
  std::filesystem::path socket_;
  std::unique_ptr<Spawned> window_manager_;
  std::unique_ptr<Spawned> app_;
  int fd_ = -1;
  std::vector<std::string> extra_env_;
};

}  // namespace tallowmere::test
