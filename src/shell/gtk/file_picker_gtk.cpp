#include "shell/gtk/file_picker_gtk.h"

#include <gtk/gtk.h>

#include <future>
#include <memory>

#include "util/text.h"

namespace tallowmere::shell::gtk {
namespace {

using Answer = std::expected<std::optional<std::filesystem::path>, std::string>;

// Runs the modal dialog in a nested loop of the main thread: no owner
// window, the toolkit's default title, no filters, one existing file.
Answer run_dialog() {
  GtkFileChooserNative* dialog =
      gtk_file_chooser_native_new(nullptr, nullptr, GTK_FILE_CHOOSER_ACTION_OPEN, nullptr, nullptr);
  if (dialog == nullptr) return std::nullopt;
  gtk_file_chooser_set_select_multiple(GTK_FILE_CHOOSER(dialog), FALSE);
  Answer answer = std::nullopt;
  if (gtk_native_dialog_run(GTK_NATIVE_DIALOG(dialog)) == GTK_RESPONSE_ACCEPT) {
    if (gchar* name = gtk_file_chooser_get_filename(GTK_FILE_CHOOSER(dialog)); name != nullptr) {
      std::string path(name);
      g_free(name);
      // A path the rest of the program cannot show as text is not taken.
      if (is_valid_utf8(path)) {
        answer = std::optional<std::filesystem::path>(std::filesystem::path(path));
      } else {
        answer = std::unexpected(std::string("the chosen path is not valid text"));
      }
    }
  }
  g_object_unref(dialog);
  return answer;
}

}  // namespace

Answer GtkFilePicker::pick_file() {
  if (shell_.on_main_thread()) return run_dialog();
  auto promise = std::make_shared<std::promise<Answer>>();
  auto future = promise->get_future();
  shell_.post([promise] { promise->set_value(run_dialog()); });
  return future.get();
}

}  // namespace tallowmere::shell::gtk
