// A disk that fills up after a given number of bytes per file, for the life
// of a guard: the kernel refuses every write that would grow a regular file
// of this process past the limit (EFBIG, as a full disk refuses with
// ENOSPC), part-way through a write as well as at its start. Pipes and
// sockets are not affected. Process-wide: hold it only while nothing else
// of the test writes large files.
#pragma once

#include <sys/resource.h>

#include <csignal>
#include <cstdint>

namespace tallowmere::test {

class ScopedFullDisk {
 public:
  explicit ScopedFullDisk(std::uint64_t bytes_per_file) {
    ::getrlimit(RLIMIT_FSIZE, &saved_);
    // The signal the kernel sends on the limit would end the process; a
    // full disk only fails the write.
    saved_signal_ = std::signal(SIGXFSZ, SIG_IGN);
    rlimit limited = saved_;
    limited.rlim_cur = static_cast<rlim_t>(bytes_per_file);
    ::setrlimit(RLIMIT_FSIZE, &limited);
  }
  ~ScopedFullDisk() {
    ::setrlimit(RLIMIT_FSIZE, &saved_);
    std::signal(SIGXFSZ, saved_signal_);
  }
  ScopedFullDisk(const ScopedFullDisk&) = delete;
  ScopedFullDisk& operator=(const ScopedFullDisk&) = delete;

 private:
  rlimit saved_{};
  void (*saved_signal_)(int) = SIG_DFL;
};

}  // namespace tallowmere::test
