/*
 * Decides what happens when a window is closed, focused or left, when the tray icon is clicked and
 * when the program is launched again. on_window_event routes by window label and event, and hands
 * the tray window's blur to the shared TrayPopup. That object remembers when the popup was last
 * hidden, so that a following icon click can tell a fresh request from the click that caused the
 * blur. Window positions are computed in doubles and rounded and clamped at the end.
 */
#include "app/windows.h"

#include <cmath>
#include <limits>

#include "app/app_state.h"
#include "app/deep_link.h"
#include "app/wake_probe.h"
#include "util/log.h"

namespace tallowmere::app {

namespace {

constexpr auto k_reclick_guard = std::chrono::milliseconds(250);
constexpr double k_gap = 12.0;
constexpr double k_margin = 8.0;

// Converting a double outside the target range is undefined in C++, so NaN becomes 0 and larger
// values are clamped before the cast. For example, 2.5 gives 3 and -2.5 gives -3.
std::int32_t to_i32(double v) {
  if (std::isnan(v)) return 0;
  v = std::round(v);  // halves away from zero
  if (v >= static_cast<double>(std::numeric_limits<std::int32_t>::max())) return std::numeric_limits<std::int32_t>::max();
  if (v <= static_cast<double>(std::numeric_limits<std::int32_t>::min())) return std::numeric_limits<std::int32_t>::min();
  return static_cast<std::int32_t>(v);
}

}  // namespace

bool on_window_event(shell::Shell& shell, std::string_view label, WindowEvent event) {
  if (event == WindowEvent::CloseRequested && label == shell::k_main_window) {
    if (auto hidden = shell.hide_window(label); !hidden) {
      log::error("tallowmere_lib", "close-to-tray hide failed", {{"error", hidden.error()}});
      // The window could not be hidden, so the close request keeps its default action instead of
      // being swallowed.
      return false;
    }
    return true;
  }
  if (event == WindowEvent::FocusLost && label == shell::k_tray_window) tray_popup().on_blur(shell);
  // The user came back to the main window: wake the assistant ahead of
  // need (throttled).
  if (event == WindowEvent::FocusGained && label == shell::k_main_window) trigger_wake_probe(shell, false);
  // The HUD never keeps the focus: a click on it hands the focus back to
  // the application the user was in.
  if (event == WindowEvent::FocusGained && label == shell::k_hud_window) {
    if (auto state = shell.app_state(); state && state->overlay_backend) {
      state->overlay_backend->return_focus_after_hud_click();
    }
  }
  return false;
}

// For a click at (1000, 700) and an unknown size, x is 1000 - 150 = 850 and y is 700 - 420 - 12 =
// 268. With a work area of 1100 x 900 at the origin, x is limited to 1100 - 300 - 8 = 792, while y
// stays 268.
shell::Position tray_popup_position(double click_x, double click_y, std::optional<shell::Size> popup,
                                    std::optional<shell::Rect> work_area) {
  double half_width = 150.0;
  double height = 420.0;
  if (popup) {
    half_width = popup->width / 2.0;
    height = popup->height;
  }
  double x = std::max(click_x - half_width, k_margin);
  double y = std::max(click_y - height - k_gap, k_margin);
  if (work_area && work_area->width > 0 && work_area->height > 0) {
    // The far edges first: where the popup is larger than the area, its
    // top-left corner stays visible.
    const double left = work_area->x + k_margin;
    const double top = work_area->y + k_margin;
    x = std::max(std::min(x, work_area->x + work_area->width - 2 * half_width - k_margin), left);
    y = std::max(std::min(y, work_area->y + work_area->height - height - k_margin), top);
  }
  return {to_i32(x), to_i32(y)};
}

TrayPopup::TrayPopup(std::shared_ptr<Clock> clock) : clock_(std::move(clock)) {}

void TrayPopup::stamp_hidden() {
  std::lock_guard lock(mutex_);
  last_hidden_ = clock_->instant();
}

void TrayPopup::on_icon_click(shell::Shell& shell, double x, double y) {
  auto state = shell.window_state(shell::k_tray_window);
  // Only a missing window ends the click here. After another error the popup counts as hidden and
  // of unknown size.
  if (!state && state.error().find("not found") != std::string::npos) return;
  bool recent = false;
  {
    // The lock is confined to this read: stamp_hidden() takes the same non-recursive mutex further
    // down.
    std::lock_guard lock(mutex_);
    recent = last_hidden_ && clock_->instant() - *last_hidden_ < k_reclick_guard;
  }
  if (state && state->visible) {
    (void)shell.hide_window(shell::k_tray_window);
    stamp_hidden();
    return;
  }
  // If the blur hid the popup 120 ms ago, this click is ignored; from 250 ms on it opens the
  // popup.
  if (recent) return;
  std::optional<shell::Size> size;
  // A zero width or height counts as unknown, so the default size is used for placing.
  if (state && state->size.width > 0 && state->size.height > 0) size = state->size;
  // The popup is moved before it is shown, so that it does not first appear at its old place.
  auto pos = tray_popup_position(x, y, size, shell.work_area_at({to_i32(x), to_i32(y)}));
  (void)shell.set_window_position(shell::k_tray_window, pos);
  (void)shell.show_window(shell::k_tray_window);
  (void)shell.focus_window(shell::k_tray_window);
}

void TrayPopup::on_blur(shell::Shell& shell) {
  (void)shell.hide_window(shell::k_tray_window);
  stamp_hidden();
}

TrayPopup& tray_popup() {
  // One instance for clicks and blurs, as the guard works only if both see the same time stamp.
  static TrayPopup popup;
  return popup;
}

void on_second_instance(shell::Shell& shell, std::span<const std::string> args,
                        std::span<const std::string> schemes) {
  // Arguments without a deep link are normal; the main window comes forward either way.
  if (auto url = deep_link_from_args(args, schemes)) announce_deep_link(shell, *url);
  shell::show_main_window(shell);
}

}  // namespace tallowmere::app
