// The system's open-file dialog, for attaching a file to a chat message.
#pragma once

#include <expected>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>

namespace tallowmere::platform {

class FilePicker {
 public:
  virtual ~FilePicker() = default;

  // Shows a modal dialog for one existing file and waits for the user.
  // Nothing when the user cancels or the dialog cannot be shown; an error
  // when the dialog ended without a usable answer (a chosen path that is not
  // valid text).
  virtual std::expected<std::optional<std::filesystem::path>, std::string> pick_file() = 0;
};

// The process-wide picker: the desktop shell's, or a simulated one in tests
// and headless runs. Without one, every pick answers nothing. Safe from any
// thread.
std::shared_ptr<FilePicker> file_picker();
void set_file_picker(std::shared_ptr<FilePicker> picker);

}  // namespace tallowmere::platform
