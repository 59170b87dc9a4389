/*
 * Starts a child program with pipes on its input and output and talks to it line by line.
 * read_line and wait both move output from the pipe into buffer_, so lines that arrive during wait
 * can still be read afterwards. Once the child is reaped its status is kept, which later waits
 * return and by which the destructor knows that there is no process left to kill.
 */
#include "support/child_process.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <map>
#include <stdexcept>

extern char** environ;

namespace tallowmere::test {

namespace {
using Clock = std::chrono::steady_clock;

// Zero once `end` has passed: poll takes a negative timeout as "wait without limit".
int remaining_ms(Clock::time_point end) {
  auto left = std::chrono::duration_cast<std::chrono::milliseconds>(end - Clock::now()).count();
  return left < 0 ? 0 : static_cast<int>(left);
}
}  // namespace

ChildProcess::ChildProcess(const std::vector<std::string>& argv, const Env& env,
                           std::optional<std::filesystem::path> stderr_file) {
  ::signal(SIGPIPE, SIG_IGN);
  // Index 0 is the read end, 1 the write end. O_CLOEXEC keeps the parent's ends out of the child,
  // which would otherwise hold its own input open and not see its end.
  int in_pipe[2];
  int out_pipe[2];
  if (pipe2(in_pipe, O_CLOEXEC) != 0 || pipe2(out_pipe, O_CLOEXEC) != 0) throw std::runtime_error("pipe failed");

  std::map<std::string, std::string> vars;
  for (char** e = environ; *e != nullptr; ++e) {
    std::string_view entry(*e);
    auto eq = entry.find('=');
    if (eq != std::string_view::npos) vars[std::string(entry.substr(0, eq))] = std::string(entry.substr(eq + 1));
  }
  for (const auto& [k, v] : env) vars[k] = v;
  // The strings must all be in place before their pointers are taken, as growing the vector could
  // move them.
  std::vector<std::string> env_text;
  for (const auto& [k, v] : vars) env_text.push_back(k + "=" + v);
  std::vector<char*> envp;
  for (auto& e : env_text) envp.push_back(e.data());
  envp.push_back(nullptr);
  std::vector<std::string> args = argv;
  std::vector<char*> argp;
  for (auto& a : args) argp.push_back(a.data());
  argp.push_back(nullptr);

  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  // dup2 clears close-on-exec on the copies, so descriptors 0 and 1 survive the exec.
  posix_spawn_file_actions_adddup2(&actions, in_pipe[0], 0);
  posix_spawn_file_actions_adddup2(&actions, out_pipe[1], 1);
  if (stderr_file) {
    posix_spawn_file_actions_addopen(&actions, 2, stderr_file->c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
  }
  const int rc = posix_spawn(&pid_, argp[0], &actions, nullptr, argp.data(), envp.data());
  posix_spawn_file_actions_destroy(&actions);
  // While the parent held the child's write end, reading the output would not reach end of file.
  close(in_pipe[0]);
  close(out_pipe[1]);
  if (rc != 0) {
    close(in_pipe[1]);
    close(out_pipe[0]);
    throw std::runtime_error(std::string("spawn failed: ") + std::strerror(rc));
  }
  in_ = in_pipe[1];
  out_ = out_pipe[0];
}

// Closes the input, then kills and reaps a child whose end was not seen yet, so that no zombie is
// left.
ChildProcess::~ChildProcess() {
  close_stdin();
  if (!status_ && pid_ > 0) {
    kill(pid_, SIGKILL);
    int status = 0;
    waitpid(pid_, &status, 0);
  }
  if (out_ >= 0) close(out_);
}

// A pipe may take part of the bytes, hence the loop. With SIGPIPE ignored, a child that closed its
// input shows up as a failed write.
bool ChildProcess::write(std::string_view bytes) {
  while (!bytes.empty()) {
    ssize_t n = ::write(in_, bytes.data(), bytes.size());
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    bytes.remove_prefix(static_cast<std::size_t>(n));
  }
  return true;
}

void ChildProcess::close_stdin() {
  if (in_ >= 0) close(in_);
  in_ = -1;
}

// Serves buffered lines before it polls: a chunk "a\nb" gives "a" and leaves "b" waiting for its
// line break.
std::optional<std::string> ChildProcess::read_line(std::chrono::milliseconds deadline) {
  const auto end = Clock::now() + deadline;
  for (;;) {
    if (auto nl = buffer_.find('\n'); nl != std::string::npos) {
      std::string line = buffer_.substr(0, nl);
      buffer_.erase(0, nl + 1);
      return line;
    }
    if (eof_) return std::nullopt;
    pollfd fd{out_, POLLIN, 0};
    int ready = poll(&fd, 1, remaining_ms(end));
    if (ready < 0 && errno == EINTR) continue;
    if (ready <= 0) return std::nullopt;
    char chunk[65536];
    ssize_t n = read(out_, chunk, sizeof chunk);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      eof_ = true;
      continue;
    }
    buffer_.append(chunk, static_cast<std::size_t>(n));
  }
}

std::optional<int> ChildProcess::wait(std::chrono::milliseconds deadline) {
  if (status_) return status_;
  const auto end = Clock::now() + deadline;
  for (;;) {
    int status = 0;
    pid_t r = waitpid(pid_, &status, WNOHANG);
    if (r == pid_) {
      // An exit with 3 gives 3, a death by signal 9 gives -9.
      status_ = WIFEXITED(status) ? WEXITSTATUS(status) : -WTERMSIG(status);
      return status_;
    }
    if (Clock::now() >= end) return std::nullopt;
    // Drain output meanwhile so a chatty child never blocks on a full pipe.
    pollfd fd{out_, POLLIN, 0};
    // Polls for at most 20 ms, as the child's end is noticed by the next waitpid, not by poll.
    if (!eof_ && poll(&fd, 1, std::min(remaining_ms(end), 20)) > 0) {
      char chunk[65536];
      ssize_t n = read(out_, chunk, sizeof chunk);
      if (n > 0) {
        buffer_.append(chunk, static_cast<std::size_t>(n));
      } else if (n == 0) {
        eof_ = true;
      }
    } else if (eof_) {
      // A pipe at its end polls as ready at once, so this sleeps on no descriptor instead of
      // spinning.
      pollfd none{-1, 0, 0};
      poll(&none, 0, std::min(remaining_ms(end), 20));
    }
  }
}

std::filesystem::path program_path() {
  const char* bin = std::getenv("TALLOWMERE_BIN");
  if (bin == nullptr || *bin == '\0') throw std::runtime_error("TALLOWMERE_BIN is not set");
  return bin;
}

}  // namespace tallowmere::test
