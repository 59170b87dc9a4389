// The desktop clipboard, written on the GTK thread: the text backend's last
// resort for dictated text.
#pragma once

#include <expected>
#include <string>

namespace tallowmere::shell::gtk {

class GtkShell;

// Places `text` on the clipboard. From another thread it waits for the GTK
// thread at most two seconds; a loop that does not answer by then fails it
// the way a clipboard held by another party does.
std::expected<void, std::string> set_clipboard_text(GtkShell& shell, const std::string& text);

}  // namespace tallowmere::shell::gtk
