// The HUD as an overlay: a small window that floats above everything at the
// bottom of the work area, never takes the keyboard focus, and lets the
// mouse through unless the page needs it (an approval card, a dictation
// result).
//
// OverlayBackend holds the rules (where the HUD goes, what click-through
// means for the focus, which failures matter); OverlayWindow is the window
// system's side of one window, which the desktop shell supplies for its
// `hud` window (GTK on X11) and the simulated desktop supplies for tests
// and the headless driver. The backend reaches no window until init().
#pragma once

#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <string>

#include "platform/error.h"

namespace tallowmere::platform {

// Where position_hud puts the HUD. Any value past Top reads as NearCursor.
enum class HudAnchor : std::uint8_t { Bottom = 0, Top = 1, NearCursor = 2 };
HudAnchor hud_anchor_from(std::uint8_t value);

struct ScreenPoint {
  std::int32_t x = 0;
  std::int32_t y = 0;
  bool operator==(const ScreenPoint&) const = default;
};
struct ScreenSize {
  std::int32_t width = 0;
  std::int32_t height = 0;
  bool operator==(const ScreenSize&) const = default;
};
struct ScreenRect {
  std::int32_t x = 0;
  std::int32_t y = 0;
  std::int32_t width = 0;
  std::int32_t height = 0;
  bool operator==(const ScreenRect&) const = default;
};

// The gap between the HUD and the bottom (or top) edge of the work area,
// and how far below the pointer a NearCursor HUD opens.
inline constexpr std::int32_t k_hud_edge_margin = 36;
inline constexpr std::int32_t k_hud_cursor_offset = 24;

// The HUD's top-left corner for `anchor`: centred across the work area, 36
// px above its bottom (Bottom) or below its top (Top); NearCursor opens it
// 24 px below the pointer, kept inside the work area (a HUD larger than the
// area keeps to its left or top edge), and falls back to Bottom without a
// pointer position.
ScreenPoint hud_position(HudAnchor anchor, ScreenSize window, ScreenRect work_area,
                         std::optional<ScreenPoint> cursor);

// One window as the window system sees it. Failures are short texts. Called
// from any thread; implementations hop to their toolkit's thread.
class OverlayWindow {
 public:
  virtual ~OverlayWindow() = default;

  // Maps the window without giving it the focus.
  virtual std::expected<void, std::string> show() = 0;
  virtual std::expected<void, std::string> hide() = 0;
  // true: pointer events go to the windows below.
  virtual std::expected<void, std::string> set_ignore_cursor_events(bool ignore) = 0;
  // Always on top, and raised now.
  virtual std::expected<void, std::string> keep_above() = 0;
  virtual std::expected<ScreenSize, std::string> size() = 0;
  // The work area of the monitor that shows the window, else of the
  // primary monitor; "no monitor available" when there is none.
  virtual std::expected<ScreenRect, std::string> work_area() = 0;
  virtual std::expected<void, std::string> move(ScreenPoint top_left) = 0;
  // The window's own native handle (0 when it has none yet).
  virtual std::uint64_t native_handle() = 0;
  // Keeps the window out of screenshots and screen sharing, where the
  // window system can.
  virtual std::expected<void, std::string> exclude_from_capture() = 0;

  // The desktop around it.
  virtual std::optional<ScreenPoint> cursor_position() = 0;
  // The window that has the keyboard focus (0 when none).
  virtual std::uint64_t foreground_window() = 0;
  virtual bool window_exists(std::uint64_t handle) = 0;
  // Gives `handle` the focus; false when the window system refused.
  virtual bool activate_window(std::uint64_t handle) = 0;
};

class OverlayBackend {
 public:
  virtual ~OverlayBackend() = default;

  // Set once, early in application setup, before any HUD state is applied;
  // later calls are ignored. A null window stands for a shell without a
  // `hud` window.
  virtual void init(std::shared_ptr<OverlayWindow> window) = 0;

  // Bottom-centre, shown, raised, kept out of screen capture (a window
  // system that cannot only costs a warning).
  virtual std::expected<void, PlatformError> show_hud_overlay() = 0;
  virtual std::expected<void, PlatformError> hide_hud_overlay() = 0;
  // Interactive (false) also remembers the window the user was in, to hand
  // the focus back to after a click on the HUD.
  virtual std::expected<void, PlatformError> set_hud_click_through(bool click_through) = 0;
  virtual std::expected<void, PlatformError> raise_hud_topmost() = 0;
  virtual std::expected<void, PlatformError> position_hud(HudAnchor anchor) = 0;
  // The HUD gained the focus (a click): the remembered window gets it
  // back. Never fails.
  virtual void return_focus_after_hud_click() = 0;
};

// The one backend: the rules above over whatever window init() hands it.
std::unique_ptr<OverlayBackend> make_overlay_backend();

}  // namespace tallowmere::platform
