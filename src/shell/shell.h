// The desktop shell as the rest of the program sees it: the main-thread
// loop, the three windows by label, the broadcast to every page, the tray
// icon, desktop notifications, exit, and the one managed AppState.
//
// Two implementations: GtkShell (GTK + WebKitGTK, src/shell/gtk/) and
// HeadlessShell (no display; src/shell/headless/). Everything here may be
// called from any thread unless it says otherwise; implementations hop to
// their main thread where the toolkit needs it.
#pragma once

#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

namespace tallowmere::app {
class AppState;
}
namespace tallowmere::platform {
class OverlayWindow;
}

namespace tallowmere::shell {

// The labels of the three windows.
inline constexpr std::string_view k_main_window = "main";
inline constexpr std::string_view k_hud_window = "hud";
inline constexpr std::string_view k_tray_window = "tray";

struct Position {
  std::int32_t x = 0;
  std::int32_t y = 0;
  bool operator==(const Position&) const = default;
};

struct Size {
  std::int32_t width = 0;
  std::int32_t height = 0;
  bool operator==(const Size&) const = default;
};

// A rectangle of the screen in physical pixels.
struct Rect {
  std::int32_t x = 0;
  std::int32_t y = 0;
  std::int32_t width = 0;
  std::int32_t height = 0;
  bool operator==(const Rect&) const = default;
};

struct WindowState {
  bool visible = false;
  bool focused = false;
  bool minimised = false;
  Position position;
  Size size;
  bool click_through = false;  // the window ignores the mouse
  bool operator==(const WindowState&) const = default;
};

// Failures are short texts naming what failed ("window `hud` not found").
using Result = std::expected<void, std::string>;

class Shell {
 public:
  using Task = std::function<void()>;
  // A listener of an application-level event (such as "deep-link://new-url");
  // gets the payload as JSON text.
  using Listener = std::function<void(std::string_view payload_json)>;

  virtual ~Shell() = default;

  // --- Main thread -------------------------------------------------------
  // Runs `task` later on the main-thread loop. Always deferred: never run
  // inline, not even when called on the main thread.
  virtual void post(Task task) = 0;
  virtual bool on_main_thread() const = 0;

  // --- Broadcast ---------------------------------------------------------
  // Sends the event to every window's page and to the listeners registered
  // with listen(). `payload_json` is serialised JSON. Fails for a window that
  // cannot be reached; the caller decides whether that matters.
  virtual Result emit(std::string_view event, std::string_view payload_json) = 0;
  // Registers a listener of application-level events (not the pages').
  virtual void listen(std::string_view event, Listener listener) = 0;

  // --- Windows, by label -------------------------------------------------
  virtual Result show_window(std::string_view label) = 0;
  virtual Result hide_window(std::string_view label) = 0;
  virtual Result unminimise_window(std::string_view label) = 0;
  virtual Result focus_window(std::string_view label) = 0;
  virtual Result set_window_position(std::string_view label, Position position) = 0;
  virtual Result set_window_size(std::string_view label, Size size) = 0;
  virtual Result set_click_through(std::string_view label, bool click_through) = 0;
  virtual std::expected<WindowState, std::string> window_state(std::string_view label) const = 0;
  // The work area (the screen less its panels) of the monitor that holds
  // `point`, in physical pixels; nothing when it cannot be told.
  virtual std::optional<Rect> work_area_at(Position point) const = 0;
  // The `hud` window as the HUD overlay drives it (placement, click-through,
  // keep-above, the focus around it); null when the shell has none.
  virtual std::shared_ptr<platform::OverlayWindow> hud_overlay_window() { return nullptr; }

  // --- Tray and notifications --------------------------------------------
  // Creates the tray icon `id` ("main-tray"); `on_activate` gets the click
  // position on the screen that the tray popup is placed from.
  virtual Result create_tray(std::string_view id, std::string_view tooltip,
                             std::function<void(Position click)> on_activate) = 0;
  virtual Result notify(std::string_view title, std::string_view body) = 0;

  // --- Exit --------------------------------------------------------------
  // Asks the loop to end with `code`; the process then leaves through the
  // normal exit path.
  virtual void request_exit(int code) = 0;

  // The clean-up-before-exit step: the work that must be done when the
  // process ends without leaving the loop (an update that restarts into
  // the new program). Start-up registers it; it runs at most once, on the
  // calling thread. Without a registration it does nothing.
  void set_clean_up_before_exit(Task clean_up);
  void clean_up_before_exit();

  // --- Managed state -----------------------------------------------------
  // Registers the one AppState. A second registration is refused (false) and
  // the registered one stays.
  bool manage(std::shared_ptr<app::AppState> state);
  // Nullptr before the setup step registered it.
  std::shared_ptr<app::AppState> app_state() const;

  // Work that may outlive the shell (a timer) keeps this and reaches the
  // shell only while it locks: it expires when the shell starts going away.
  std::weak_ptr<void> lifetime() const { return lifetime_; }

 protected:
  // First thing in every implementation's destructor: later timers leave
  // the shell alone.
  void end_lifetime() { lifetime_.reset(); }

 private:
  std::shared_ptr<void> lifetime_ = std::make_shared<int>(0);
  mutable std::mutex state_mutex_;
  std::shared_ptr<app::AppState> state_;
  std::mutex clean_up_mutex_;
  Task clean_up_;
};

// Shows, unminimises and focuses the main window, in this order; each
// failure is logged (ERROR, target "tallowmere_lib::app") and the next step
// still runs. Never fails its caller.
void show_main_window(Shell& shell);

}  // namespace tallowmere::shell
