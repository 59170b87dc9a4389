// What the benchmarks share: the peak resident memory that a piece of work
// adds to the process, a fake service in a child process (forked before any
// thread starts) so that its copies of the bodies do not count, and the
// processor time of a program with every process it spawned, and the
// figures read off a sample.
#pragma once

#include <benchmark/benchmark.h>

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <set>
#include <sstream>
#include <string>
#include <vector>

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

// `root` and its descendants, from /proc (WebKit runs its pages and network
// in processes of its own).
inline std::set<pid_t> process_tree(pid_t root) {
  std::set<pid_t> tree{root};
  bool grew = true;
  while (grew) {
    grew = false;
    for (const auto& entry : std::filesystem::directory_iterator("/proc")) {
      const auto name = entry.path().filename().string();
      if (name.find_first_not_of("0123456789") != std::string::npos) continue;
      std::ifstream stat(entry.path() / "stat");
      std::string line;
      std::getline(stat, line);
      auto close = line.rfind(')');
      if (close == std::string::npos) continue;
      std::istringstream rest(line.substr(close + 2));
      char state;
      pid_t ppid = 0;
      rest >> state >> ppid;
      const pid_t pid = std::stoi(name);
      if (tree.count(ppid) && !tree.count(pid)) {
        tree.insert(pid);
        grew = true;
      }
    }
  }
  return tree;
}

// User and system time the process has used so far, in milliseconds. On a
// shared machine the wall time swings with the load; the processor time a
// piece of work costs does not.
inline double cpu_ms(pid_t pid) {
  std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
  std::string line;
  std::getline(stat, line);
  auto close = line.rfind(')');
  if (close == std::string::npos) return 0;
  std::istringstream rest(line.substr(close + 2));
  std::string field;
  // After the name: state is field 3; utime and stime are fields 14 and 15.
  for (int i = 3; i < 14; ++i) rest >> field;
  double utime = 0, stime = 0;
  rest >> utime >> stime;
  return (utime + stime) * 1000.0 / static_cast<double>(::sysconf(_SC_CLK_TCK));
}

// The processor time of `root` and every process it spawned.
inline double tree_cpu_ms(pid_t root) {
  double total = 0;
  for (pid_t pid : process_tree(root)) total += cpu_ms(pid);
  return total;
}

// The middle of a sample (the mean of the two middle values of an even one).
inline double median(std::vector<double> sample) {
  if (sample.empty()) return 0;
  std::sort(sample.begin(), sample.end());
  const auto n = sample.size();
  return n % 2 == 1 ? sample[n / 2] : (sample[n / 2 - 1] + sample[n / 2]) / 2.0;
}

// The q-quantile of a sample by rank, floor(q × n) (1.0: its largest).
inline double quantile(std::vector<double> sample, double q) {
  if (sample.empty()) return 0;
  std::sort(sample.begin(), sample.end());
  return sample[std::min(sample.size() - 1, static_cast<std::size_t>(q * static_cast<double>(sample.size())))];
}

}  // namespace tallowmere::bench
