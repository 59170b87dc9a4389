// The text backend of a Linux desktop: the accessibility tree (AT-SPI over
// D-Bus) for the focused field, its class, caret, text and value; XTest for
// typing; the desktop shell's clipboard; the X window system for the
// foreground window; Tesseract for the text of windows whose tree says
// little.
#pragma once

#include <chrono>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "platform/text.h"

namespace tallowmere::platform::linux_text {

struct LinuxTextOptions {
  // Puts text on the clipboard, owned by the desktop shell (an error text on
  // failure). Without it the clipboard is unavailable.
  std::function<std::expected<void, std::string>(const std::string&)> set_clipboard;
  // How long a caller waits for one accessibility answer before reading
  // "none": an application that hangs its accessibility interface must not
  // hang the caller.
  std::chrono::milliseconds accessibility_limit{2000};
  // The X display (nothing: $DISPLAY).
  std::optional<std::string> display;
};

std::unique_ptr<TextBackend> make_linux_text_backend(LinuxTextOptions options);

}  // namespace tallowmere::platform::linux_text
