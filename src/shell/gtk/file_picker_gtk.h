// The desktop's open-file dialog (GTK's native file chooser, which goes
// through the desktop portal where there is one).
#pragma once

#include "platform/file_picker.h"
#include "shell/shell.h"

namespace tallowmere::shell::gtk {

class GtkFilePicker final : public platform::FilePicker {
 public:
  // `shell` runs the dialog on its main thread and outlives the picker.
  explicit GtkFilePicker(Shell& shell) : shell_(shell) {}
  std::expected<std::optional<std::filesystem::path>, std::string> pick_file() override;

 private:
  Shell& shell_;
};

}  // namespace tallowmere::shell::gtk
