// A named pipe where a data file belongs, and a way to tell whether code
// that meets it returns on its own: a reader that opens a pipe without a
// writer waits for one for good. A call still waiting after a generous
// deadline is released by opening the pipe's two ends, so that a fault
// fails its test instead of hanging the whole run.
#pragma once

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <future>
#include <utility>

namespace tallowmere::test {

inline bool make_named_pipe(const std::filesystem::path& path) { return ::mkfifo(path.c_str(), 0600) == 0; }

// Runs `call` on its own thread; true when it returned by itself, false
// when it had to be released from the pipe at `pipe`.
template <class Call>
bool returns_without_a_writer(const std::filesystem::path& pipe, Call&& call,
                              std::chrono::seconds deadline = std::chrono::seconds(20)) {
  auto done = std::async(std::launch::async, std::forward<Call>(call));
  if (done.wait_for(deadline) == std::future_status::ready) {
    done.get();
    return true;
  }
  // Both ends are opened, so that a reader and a writer stuck in open are
  // both let go; what a writer pours in is drained and dropped.
  // A writer opened and closed again lets a stuck reader through open and
  // then shows it the end of the data.
  const int reader = ::open(pipe.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
  char sink[4096];
  while (done.wait_for(std::chrono::milliseconds(10)) != std::future_status::ready) {
    const int writer = ::open(pipe.c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC);
    if (writer >= 0) ::close(writer);
    while (reader >= 0 && ::read(reader, sink, sizeof sink) > 0) {
    }
  }
  done.get();
  if (reader >= 0) ::close(reader);
  return false;
}

}  // namespace tallowmere::test
