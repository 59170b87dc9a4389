// A scripted open-file dialog: each showing takes the next scripted answer
// (a path, a cancel, or a failed dialog); with none left the user cancels.
// Every showing is reported as {"sim":"file_picker"}.
#pragma once

#include <deque>
#include <mutex>

#include "platform/file_picker.h"
#include "platform/sim/sim.h"

namespace tallowmere::platform::sim {

class SimFilePicker final : public FilePicker {
 public:
  struct Answer {
    std::optional<std::filesystem::path> path;  // none: cancelled
    bool fail = false;                          // the dialog ends without an answer
  };

  explicit SimFilePicker(SimReport report = {}) : report_(std::move(report)) {}
  std::expected<std::optional<std::filesystem::path>, std::string> pick_file() override;

  void script(Answer answer);
  int shown() const;

 private:
  mutable std::mutex mutex_;
  SimReport report_;
  std::deque<Answer> answers_;
  int shown_ = 0;
};

}  // namespace tallowmere::platform::sim
