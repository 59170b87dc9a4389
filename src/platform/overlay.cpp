/*
 * Applies the placement, focus and failure rules of the HUD to the one window given to init().
 * Operations take a shared copy of that window under the mutex and call it after the lock is
 * released. Showing runs through placing, mapping, raising and capture exclusion in that order.
 * Making the HUD interactive records the foreground window in an atomic, which
 * return_focus_after_hud_click() later reads to give the focus back.
 */
#include "platform/overlay.h"

#include <algorithm>
#include <atomic>
#include <mutex>

#include "util/log.h"

namespace tallowmere::platform {

namespace {

constexpr std::string_view k_target = "hud";
constexpr std::string_view k_not_initialised = "overlay AppHandle not initialized (call overlay::init)";
constexpr std::string_view k_hud_label = "hud";

class Overlay final : public OverlayBackend {
 public:
  // The first call wins even with a null window: the flag is set regardless, so later operations
  // report a window not found instead of a missing init().
  void init(std::shared_ptr<OverlayWindow> window) override {
    std::lock_guard lock(mutex_);
    if (initialised_) return;
    window_ = std::move(window);
    initialised_ = true;
  }

  // Placing comes before show() so the HUD does not appear at its old spot first. It always goes
  // to Bottom, replacing any anchor set earlier through position_hud(). A failed raise is returned
  // although the window is already visible.
  std::expected<void, PlatformError> show_hud_overlay() override {
    auto window = hud_window();
    if (!window) return std::unexpected(window.error());
    if (auto placed = position_hud(HudAnchor::Bottom); !placed) return placed;
    if (auto shown = (*window)->show(); !shown) return std::unexpected(PlatformError::os(shown.error()));
    if (auto raised = raise_hud_topmost(); !raised) return raised;
    // The exchange tests and sets the flag in one step, so threads that fail here together still
    // log a single warning.
    if (auto excluded = (*window)->exclude_from_capture(); !excluded) {
      // Told once: a window system without the facility refuses every time.
      if (!capture_warned_.exchange(true)) {
        log::warn(k_target, "HUD capture-exclusion not applied", {{"error", excluded.error()}});
      }
    }
    return {};
  }

  std::expected<void, PlatformError> hide_hud_overlay() override {
    auto window = hud_window();
    if (!window) return std::unexpected(window.error());
    if (auto hidden = (*window)->hide(); !hidden) return std::unexpected(PlatformError::os(hidden.error()));
    return {};
  }

  std::expected<void, PlatformError> set_hud_click_through(bool click_through) override {
    auto window = hud_window();
    if (!window) return std::unexpected(window.error());
    if (auto set = (*window)->set_ignore_cursor_events(click_through); !set) {
      return std::unexpected(PlatformError::os(set.error()));
    }
    if (!click_through) {
      // The application the user was typing into: a click on the HUD's
      // buttons hands the focus straight back to it.
      const std::uint64_t own = (*window)->native_handle();
      const std::uint64_t foreground = (*window)->foreground_window();
      // Zero (no focus) and the HUD itself are skipped, which keeps the earlier target. With own
      // 12, a foreground of 70 is stored; a later call while the HUD has the focus sees 12 and
      // leaves 70 in place.
      if (foreground != 0 && foreground != own) focus_return_target_.exchange(foreground);
    }
    return {};
  }

  std::expected<void, PlatformError> raise_hud_topmost() override {
    auto window = hud_window();
    if (!window) return std::unexpected(window.error());
    if (auto raised = (*window)->keep_above(); !raised) {
      return std::unexpected(PlatformError::os(fmt::format("SetWindowPos topmost failed: {}", raised.error())));
    }
    return {};
  }

  // Nothing moves until size and work area are both known, so a failed query leaves the HUD where
  // it was. A missing pointer position is no error: hud_position() then uses the Bottom place.
  std::expected<void, PlatformError> position_hud(HudAnchor anchor) override {
    auto window = hud_window();
    if (!window) return std::unexpected(window.error());
    auto size = (*window)->size();
    if (!size) return std::unexpected(PlatformError::os(size.error()));
    auto area = (*window)->work_area();
    if (!area) return std::unexpected(PlatformError::os(area.error()));
    std::optional<ScreenPoint> cursor;
    if (anchor == HudAnchor::NearCursor) cursor = (*window)->cursor_position();
    const ScreenPoint at = hud_position(anchor, *size, *area, cursor);
    if (auto moved = (*window)->move(at); !moved) return std::unexpected(PlatformError::os(moved.error()));
    return {};
  }

  void return_focus_after_hud_click() override {
    std::shared_ptr<OverlayWindow> window;
    {
      std::lock_guard lock(mutex_);
      window = window_;
    }
    if (!window) return;
    const std::uint64_t own = window->native_handle();
    // Without this test, no handle (0) would equal "no window has the focus" (0) below and pass
    // for a focused HUD.
    if (own == 0) return;
    const std::uint64_t target = focus_return_target_.load();
    // The focus is handed back only while the HUD holds it; if the user has already moved to
    // another window, that choice stays.
    if (window->foreground_window() != own || target == 0 || target == own) return;
    if (!window->window_exists(target)) {
      log::debug(k_target, "focus return target is gone — leaving focus alone");
      return;
    }
    if (window->activate_window(target)) {
      log::debug(k_target, "HUD was activated by a click — focus handed back to the target app");
    } else {
      log::warn(k_target, "HUD was activated by a click but SetForegroundWindow to the target app was refused");
    }
  }

 private:
  // The returned shared_ptr keeps the window alive after the lock is gone. Holding the mutex
  // during window calls could deadlock, since they may wait for a toolkit thread that itself calls
  // the backend.
  std::expected<std::shared_ptr<OverlayWindow>, PlatformError> hud_window() const {
    std::lock_guard lock(mutex_);
    if (!initialised_) return std::unexpected(PlatformError::os(std::string(k_not_initialised)));
    if (!window_) return std::unexpected(PlatformError::os(fmt::format("HUD window '{}' not found", k_hud_label)));
    return window_;
  }

  // Guards initialised_ and window_; the two atomics are used without it.
  mutable std::mutex mutex_;
  bool initialised_ = false;
  std::shared_ptr<OverlayWindow> window_;
  // Kept for the life of the process, even once that window is gone: the
  // hand-back checks that it still exists.
  std::atomic<std::uint64_t> focus_return_target_{0};
  std::atomic<bool> capture_warned_{false};
};

}  // namespace

HudAnchor hud_anchor_from(std::uint8_t value) {
  if (value == 0) return HudAnchor::Bottom;
  if (value == 1) return HudAnchor::Top;
  return HudAnchor::NearCursor;
}

// A 400x80 window in a 1920x1040 area at 0,0 gets x = (1920 - 400) / 2 = 760 and, for Bottom, y =
// 1040 - 80 - 36 = 924. Adding area.x and area.y keeps this right on a monitor that does not start
// at the origin.
ScreenPoint hud_position(HudAnchor anchor, ScreenSize window, ScreenRect area, std::optional<ScreenPoint> cursor) {
  const std::int32_t centred_x = area.x + (area.width - window.width) / 2;
  const std::int32_t bottom_y = area.y + area.height - window.height - k_hud_edge_margin;
  switch (anchor) {
    case HudAnchor::Bottom: return {centred_x, bottom_y};
    case HudAnchor::Top: return {centred_x, area.y + k_hud_edge_margin};
    case HudAnchor::NearCursor: break;
  }
  if (!cursor) return {centred_x, bottom_y};
  // A HUD wider (taller) than the area has no room to move in: it keeps to
  // the area's left (top) edge.
  const std::int32_t max_x = std::max(area.x, area.x + area.width - window.width);
  // std::clamp is undefined when its upper bound is below the lower one; std::max rules that out
  // for both limits. In the example above the limits are 1520 and 960, so a pointer at 1900,1000
  // asks for 1700,1024 and gets 1520,960.
  const std::int32_t max_y = std::max(area.y, area.y + area.height - window.height);
  return {std::clamp(cursor->x - window.width / 2, area.x, max_x),
          std::clamp(cursor->y + k_hud_cursor_offset, area.y, max_y)};
}

std::unique_ptr<OverlayBackend> make_overlay_backend() { return std::make_unique<Overlay>(); }

}  // namespace tallowmere::platform
