// A child program with pipes on its standard input and output, for tests
// that drive a built binary. Every wait has a deadline.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace tallowmere::test {

class ChildProcess {
 public:
  using Env = std::vector<std::pair<std::string, std::string>>;

  // Starts `argv` with the current environment plus `env` (replacing
  // variables of the same name); standard error goes to `stderr_file` when
  // given, else it is inherited. Throws on failure to start.
  ChildProcess(const std::vector<std::string>& argv, const Env& env,
               std::optional<std::filesystem::path> stderr_file = std::nullopt);
  ~ChildProcess();  // kills the child if it still runs
  ChildProcess(const ChildProcess&) = delete;
  ChildProcess& operator=(const ChildProcess&) = delete;

  bool write(std::string_view bytes);
  bool write_line(std::string_view line) { return write(std::string(line) + "\n"); }
  void close_stdin();

  // The next line of standard output, without its line break; nothing when
  // the output ended or the deadline passed first.
  std::optional<std::string> read_line(std::chrono::milliseconds deadline);
  // The exit status once the child ended (or -signal), nothing at the deadline.
  std::optional<int> wait(std::chrono::milliseconds deadline);

 private:
  pid_t pid_ = -1;
  int in_ = -1;
  int out_ = -1;
  std::string buffer_;
  bool eof_ = false;
  std::optional<int> status_;
};

// The built program, from TALLOWMERE_BIN (set by the test runner).
std::filesystem::path program_path();

}  // namespace tallowmere::test
