// A process control that starts nothing and never ends the process: it
// records what it was asked to do, for tests of a program hand-over.
#pragma once

#include <functional>
#include <mutex>
#include <optional>

#include "platform/process.h"

namespace tallowmere::platform::sim {

class SimProcessControl final : public ProcessControl {
 public:
  struct Started {
    std::filesystem::path program;
    std::vector<std::string> args;
    bool operator==(const Started&) const = default;
  };
  // Runs inside start(), before it answers: what the new program would see
  // at that moment (for example whether a lock is free).
  using StartProbe = std::function<void(const Started&)>;

  explicit SimProcessControl(std::vector<std::string> args) : args_(std::move(args)) {}

  std::expected<std::vector<std::string>, PlatformError> arguments() const override;
  std::expected<void, PlatformError> start(const std::filesystem::path& program,
                                           const std::vector<std::string>& args) override;
  void exit_now(int code) override;

  // Scripts the next start() to fail with `error` (nothing when unset).
  void fail_start(std::optional<PlatformError> error);
  void on_start(StartProbe probe);

  std::vector<Started> started() const;
  std::vector<int> exits() const;

 private:
  mutable std::mutex mutex_;
  std::vector<std::string> args_;
  std::optional<PlatformError> start_failure_;
  StartProbe probe_;
  std::vector<Started> started_;
  std::vector<int> exits_;
};

}  // namespace tallowmere::platform::sim
