// What the program does with its windows once they exist: the main window
// hides instead of closing, the tray popup opens above the tray icon where
// it was clicked and hides when it loses the focus, a later launch brings
// the main window forward and hands its deep link on. Works with any Shell.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "shell/shell.h"
#include "util/clock.h"

namespace tallowmere::app {

enum class WindowEvent {
  CloseRequested,
  FocusGained,
  FocusLost,
};

// The window-event handler of every window. Returns true when the default
// action (for a close request: destroying the window) must be prevented.
bool on_window_event(shell::Shell& shell, std::string_view label, WindowEvent event);

// Where the tray popup goes for a click at `click` (physical pixels): centred
// above the click with a 12 px gap, never closer than 8 px to the screen
// origin. A popup whose size cannot be read counts as 300 x 420. With the
// work area of the click's monitor known, the popup also stays 8 px inside
// it (a tray at the right edge, a panel at the top).
shell::Position tray_popup_position(double click_x, double click_y, std::optional<shell::Size> popup,
                                    std::optional<shell::Rect> work_area = std::nullopt);

// The tray icon's click and the tray popup's blur, with the re-click guard:
// a click within 250 ms of the popup hiding is the click whose press just
// took the focus away, and does not reopen it.
class TrayPopup {
 public:
  explicit TrayPopup(std::shared_ptr<Clock> clock = system_clock());

  // A left or right click released on the icon at (x, y).
  void on_icon_click(shell::Shell& shell, double x, double y);
  // The `tray` window lost the focus.
  void on_blur(shell::Shell& shell);

 private:
  void stamp_hidden();

  std::shared_ptr<Clock> clock_;
  std::mutex mutex_;
  std::optional<Clock::Instant> last_hidden_;
};

// The process-wide tray popup state.
TrayPopup& tray_popup();

// A later launch: its argument list goes to the deep-link facility, then
// the main window comes forward. `schemes` are the registered URL schemes.
void on_second_instance(shell::Shell& shell, std::span<const std::string> args,
                        std::span<const std::string> schemes);

}  // namespace tallowmere::app
