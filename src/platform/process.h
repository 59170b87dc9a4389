// Starting another program and ending this process: what an update that
// installs itself needs to hand over to the new program file.
#pragma once

#include <expected>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "platform/error.h"

namespace tallowmere::platform {

class ProcessControl {
 public:
  virtual ~ProcessControl() = default;

  // The argument vector this process was started with, program name first.
  virtual std::expected<std::vector<std::string>, PlatformError> arguments() const = 0;

  // Starts `program` with `args` (args[0] is the name it sees) and returns
  // without waiting for it. It gets our environment, working folder and
  // standard input, output and error, and nothing else of ours: no other
  // open descriptor, no blocked or ignored signal.
  virtual std::expected<void, PlatformError> start(const std::filesystem::path& program,
                                                   const std::vector<std::string>& args) = 0;

  // Ends this process with `code` at once, after flushing the standard
  // streams. No destructor or exit handler runs: the caller has done the
  // exit work already, and other threads may still be busy.
  virtual void exit_now(int code) = 0;
};

// The process-wide one: this machine's unless a test installed another.
// Safe from any thread.
std::shared_ptr<ProcessControl> process_control();
void set_process_control(std::shared_ptr<ProcessControl> control);
// The real one.
std::shared_ptr<ProcessControl> make_system_process_control();

}  // namespace tallowmere::platform
