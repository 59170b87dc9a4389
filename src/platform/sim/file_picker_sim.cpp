/*
 * Answers each request for a file from a queue filled beforehand, oldest first, and counts and
 * reports the showing even when its outcome is a failure.
 */
#include "platform/sim/file_picker_sim.h"

namespace tallowmere::platform::sim {

std::expected<std::optional<std::filesystem::path>, std::string> SimFilePicker::pick_file() {
  Answer answer;
  SimReport report;
  {
    std::lock_guard lock(mutex_);
    ++shown_;
    if (!answers_.empty()) {
      answer = std::move(answers_.front());
      answers_.pop_front();
    }
    report = report_;
  }
  // Called without the lock, so the sink may call script() or shown() without deadlocking.
  if (report) report(json::OrderedJson{{"sim", "file_picker"}});
  if (answer.fail) return std::unexpected(std::string("the dialog ended without an answer"));
  return answer.path;
}

void SimFilePicker::script(Answer answer) {
  std::lock_guard lock(mutex_);
  answers_.push_back(std::move(answer));
}

int SimFilePicker::shown() const {
  std::lock_guard lock(mutex_);
  return shown_;
}

}  // namespace tallowmere::platform::sim
