// A simulated desktop around the HUD window: the window's own state lives
// with its host (the headless shell keeps it with the other windows), and
// the desktop adds what the overlay asks of the window system — a work
// area, a pointer, the window that has the focus, the windows that exist.
// Every operation is kept in a journal for tests.
#pragma once

#include <cstdint>
#include <functional>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "platform/overlay.h"

namespace tallowmere::platform::sim {

// Where the simulated window's state lives.
struct SimWindowHost {
  std::function<std::expected<void, std::string>(bool visible)> set_visible;
  std::function<std::expected<void, std::string>(bool ignore)> set_click_through;
  std::function<std::expected<void, std::string>(ScreenPoint top_left)> move;
  std::function<std::expected<ScreenSize, std::string>()> size;
  // The host's own work area, when it has one scripted.
  std::function<std::optional<ScreenRect>()> work_area;
};

class SimOverlayWindow final : public OverlayWindow {
 public:
  // The HUD's own handle and the application the user works in at start,
  // which has the focus.
  static constexpr std::uint64_t k_hud_handle = 0x4855'4400;
  static constexpr std::uint64_t k_user_app_handle = 0x4150'5000;

  explicit SimOverlayWindow(SimWindowHost host);

  // --- Scripting (any thread) ---
  // The work area when the host has none (a 1920 x 1080 screen at start);
  // none: "no monitor available".
  void set_work_area(std::optional<ScreenRect> area);
  void set_cursor(std::optional<ScreenPoint> cursor);
  // A window of another application appears or goes away.
  void add_window(std::uint64_t handle);
  void remove_window(std::uint64_t handle);
  // The user clicks into a window (the HUD's own handle: a click on the HUD).
  void set_foreground(std::uint64_t handle);
  void refuse_activation(bool refuse);
  // The next call of `operation` ("show", "hide", "clickThrough", "raise",
  // "move", "size") fails with `error`.
  void fail_next(std::string operation, std::string error);

  // --- Records ---
  // "show", "hide", "clickThrough on|off", "raise", "move x,y", in order.
  std::vector<std::string> journal() const;
  bool above() const;
  std::uint64_t foreground() const;

  // --- OverlayWindow ---
  std::expected<void, std::string> show() override;
  std::expected<void, std::string> hide() override;
  std::expected<void, std::string> set_ignore_cursor_events(bool ignore) override;
  std::expected<void, std::string> keep_above() override;
  std::expected<ScreenSize, std::string> size() override;
  std::expected<ScreenRect, std::string> work_area() override;
  std::expected<void, std::string> move(ScreenPoint top_left) override;
  std::uint64_t native_handle() override { return k_hud_handle; }
  std::expected<void, std::string> exclude_from_capture() override { return {}; }
  std::optional<ScreenPoint> cursor_position() override;
  std::uint64_t foreground_window() override;
  bool window_exists(std::uint64_t handle) override;
  bool activate_window(std::uint64_t handle) override;

 private:
  std::optional<std::string> take_failure(std::string_view operation);
  void record(std::string entry);

  SimWindowHost host_;
  mutable std::mutex mutex_;
  std::optional<ScreenRect> work_area_ = ScreenRect{0, 0, 1920, 1080};
  std::optional<ScreenPoint> cursor_;
  std::set<std::uint64_t> windows_{k_hud_handle, k_user_app_handle};
  std::uint64_t foreground_ = k_user_app_handle;
  bool refuse_activation_ = false;
  bool above_ = false;
  std::vector<std::pair<std::string, std::string>> failures_;
  std::vector<std::string> journal_;
};

}  // namespace tallowmere::platform::sim
