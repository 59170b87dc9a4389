#include "platform/file_picker.h"

#include <mutex>

namespace tallowmere::platform {
namespace {

// Where no desktop is present there is no dialog to show.
class NoFilePicker final : public FilePicker {
 public:
  std::expected<std::optional<std::filesystem::path>, std::string> pick_file() override { return std::nullopt; }
};

std::mutex g_mutex;
std::shared_ptr<FilePicker> g_picker;

}  // namespace

std::shared_ptr<FilePicker> file_picker() {
  std::lock_guard lock(g_mutex);
  if (!g_picker) g_picker = std::make_shared<NoFilePicker>();
  return g_picker;
}

void set_file_picker(std::shared_ptr<FilePicker> picker) {
  std::lock_guard lock(g_mutex);
  g_picker = std::move(picker);
}

}  // namespace tallowmere::platform
