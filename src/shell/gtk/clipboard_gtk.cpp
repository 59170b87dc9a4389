/*
 * Writes a text to the desktop clipboard, directly on the main thread and otherwise through a task
 * posted there, which the caller waits for.
 */
#include "shell/gtk/clipboard_gtk.h"

#include <gtk/gtk.h>

#include <chrono>
#include <future>
#include <memory>

#include "shell/gtk/gtk_shell.h"

namespace tallowmere::shell::gtk {

namespace {

constexpr auto k_wait_limit = std::chrono::seconds(2);

// Call it on the main thread only, as GTK is not thread-safe.
void set_now(const std::string& text) {
  GtkClipboard* clipboard = gtk_clipboard_get(GDK_SELECTION_CLIPBOARD);
  gtk_clipboard_set_text(clipboard, text.data(), static_cast<gint>(text.size()));
}

}  // namespace

std::expected<void, std::string> set_clipboard_text(GtkShell& shell, const std::string& text) {
  if (shell.on_main_thread()) {
    set_now(text);
    return {};
  }
  // Shared with the task, which also copies the text, because it may run after the caller has
  // stopped waiting and returned.
  auto done = std::make_shared<std::promise<void>>();
  auto future = done->get_future();
  shell.post([done, text] {
    set_now(text);
    done->set_value();
  });
  // Giving up does not withdraw the task, so the text may still reach the clipboard after the
  // error.
  if (future.wait_for(k_wait_limit) != std::future_status::ready) {
    return std::unexpected(std::string("The native clipboard is not accessible due to being held by another party."));
  }
  return {};
}

}  // namespace tallowmere::shell::gtk
