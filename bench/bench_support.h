// What the memory benchmarks share: the peak resident memory that a piece
// of work adds to the process, and a fake service in a child process (forked
// before any thread starts) so that its copies of the bodies do not count.
#pragma once

#include <benchmark/benchmark.h>

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <string>

#include "support/fake_service.h"

namespace tallowmere::bench {

inline std::size_t status_kib(const char* field) {
  std::ifstream in("/proc/self/status");
  std::string line;
  const std::string prefix = std::string(field) + ":";
  while (std::getline(in, line)) {
    if (line.rfind(prefix, 0) == 0) return std::strtoull(line.c_str() + prefix.size(), nullptr, 10);
  }
  return 0;
}

// Peak memory starts again from what is resident now.
inline bool reset_peak() {
  std::ofstream out("/proc/self/clear_refs");
  out << "5";
  out.flush();
  return static_cast<bool>(out);
}

// Measures the peak resident memory of each run of `work` above what was
// resident before it; `worst` keeps the largest, in bytes.
class PeakMemory {
 public:
  // False (with the benchmark told why) when peak memory cannot be reset.
  bool start(benchmark::State& state) {
    if (!reset_peak()) {
      state.SkipWithError("cannot reset peak memory (/proc/self/clear_refs)");
      return false;
    }
    before_ = status_kib("VmRSS");
    return true;
  }
  void stop() {
    const std::size_t peak = status_kib("VmHWM");
    worst_ = std::max(worst_, static_cast<double>(peak > before_ ? peak - before_ : 0) * 1024.0);
  }
  // The counters: the worst peak in MiB and as copies of a `size`-byte payload.
  void report(benchmark::State& state, std::size_t size) const {
    state.counters["peak_MiB"] = worst_ / (1024.0 * 1024.0);
    state.counters["copies"] = worst_ / static_cast<double>(size);
  }

 private:
  std::size_t before_ = 0;
  double worst_ = 0;
};

// Runs `work` once per iteration and reports its peak memory.
template <class F>
void measure_peak(benchmark::State& state, std::size_t size, F work) {
  PeakMemory peak;
  for (auto _ : state) {
    if (!peak.start(state)) return;
    work();
    peak.stop();
  }
  peak.report(state, size);
}

// A fake service in a child process. `serve` runs in the child: it starts
// the service and installs its routes, and answers the port (0: failed).
// Construct it before any thread starts.
class ForkedService {
 public:
  explicit ForkedService(const std::function<int(test::FakeService&)>& serve) {
    int fds[2];
    if (::pipe(fds) != 0) return;
    child_ = ::fork();
    if (child_ == 0) {
      ::close(fds[0]);
      test::FakeService service;
      const int port = serve(service);
      if (port == 0) _exit(1);
      (void)!::write(fds[1], &port, sizeof port);
      ::close(fds[1]);
      while (true) ::pause();
    }
    ::close(fds[1]);
    if (::read(fds[0], &port_, sizeof port_) != static_cast<ssize_t>(sizeof port_)) port_ = 0;
    ::close(fds[0]);
  }
  ~ForkedService() {
    if (child_ > 0) {
      ::kill(child_, SIGTERM);
      ::waitpid(child_, nullptr, 0);
    }
  }
  ForkedService(const ForkedService&) = delete;
  ForkedService& operator=(const ForkedService&) = delete;

  // 0 when the service did not start.
  int port() const { return port_; }

 private:
  pid_t child_ = -1;
  int port_ = 0;
};

}  // namespace tallowmere::bench
