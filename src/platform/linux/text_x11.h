// The X11 side of the text backend: the foreground window, its process and
// title, its pixels, and typed text through XTest. One display connection,
// used under one lock; without an X display (a Wayland session without
// XWayland) every answer is none and typing fails, so insertion falls back
// to the clipboard.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <expected>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace tallowmere::platform::linux_text {

struct WindowImage {
  int width = 0;
  int height = 0;
  std::vector<std::uint8_t> bgra;  // top-down, 4 bytes per pixel
};

class X11Desktop {
 public:
  // `display`: nothing for $DISPLAY.
  explicit X11Desktop(std::optional<std::string> display = std::nullopt);
  ~X11Desktop();
  X11Desktop(const X11Desktop&) = delete;
  X11Desktop& operator=(const X11Desktop&) = delete;

  bool available() const { return display_ != nullptr; }

  // The foreground window: the window manager's active window, else the
  // top-level window holding the keyboard focus. 0 when there is none.
  unsigned long active_window();
  std::optional<pid_t> window_pid(unsigned long window);
  std::optional<std::string> window_title(unsigned long window);
  // The window's pixels as shown on the screen (nothing when it is not
  // viewable or has no size).
  std::optional<WindowImage> capture_window(unsigned long window);

  // Types the text as key presses, one XTest request pair per character,
  // flushed every 20 UTF-16 units. Characters the keyboard map lacks are
  // put on spare key codes first. Fails when XTest refuses an event or the
  // foreground window changes between batches (nothing more is typed).
  std::expected<void, std::string> type_text(std::string_view text);
  // Shift held, Left pressed n times: selects n characters before the caret.
  bool select_back_chars(std::size_t n);
  // Ctrl+V.
  bool paste();

 private:
  struct Keyboard;
  bool fake_key(unsigned int keycode, bool down);
  unsigned int keycode_for(unsigned long keysym);
  void restore_spare_keycodes();

  std::mutex mutex_;
  void* display_ = nullptr;  // Display*
  std::unique_ptr<Keyboard> keyboard_;
};

// The executable of a process, from /proc/{pid}/exe.
std::optional<std::string> process_executable(pid_t pid);

}  // namespace tallowmere::platform::linux_text
