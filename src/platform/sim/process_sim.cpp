/*
 * Records requests to start or end a process under one mutex. A start consumes a scripted failure
 * if there is one; otherwise it runs the probe and is recorded afterwards. exit_now() returns to
 * its caller, so the code after it still runs.
 */
#include "platform/sim/process_sim.h"

namespace tallowmere::platform::sim {

std::expected<std::vector<std::string>, PlatformError> SimProcessControl::arguments() const {
  std::lock_guard lock(mutex_);
  return args_;
}

std::expected<void, PlatformError> SimProcessControl::start(const std::filesystem::path& program,
                                                            const std::vector<std::string>& args) {
  Started started{program, args};
  StartProbe probe;
  {
    std::lock_guard lock(mutex_);
    // The exchange clears the script as it is used: one fail_start() fails one start.
    if (start_failure_) return std::unexpected(*std::exchange(start_failure_, std::nullopt));
    probe = probe_;
  }
  // Runs unlocked so that the probe may call started(), which does not list this start yet.
  if (probe) probe(started);
  std::lock_guard lock(mutex_);
  started_.push_back(std::move(started));
  return {};
}

void SimProcessControl::exit_now(int code) {
  std::lock_guard lock(mutex_);
  exits_.push_back(code);
}

void SimProcessControl::fail_start(std::optional<PlatformError> error) {
  std::lock_guard lock(mutex_);
  start_failure_ = std::move(error);
}

void SimProcessControl::on_start(StartProbe probe) {
  std::lock_guard lock(mutex_);
  probe_ = std::move(probe);
}

std::vector<SimProcessControl::Started> SimProcessControl::started() const {
  std::lock_guard lock(mutex_);
  return started_;
}

std::vector<int> SimProcessControl::exits() const {
  std::lock_guard lock(mutex_);
  return exits_;
}

}  // namespace tallowmere::platform::sim
