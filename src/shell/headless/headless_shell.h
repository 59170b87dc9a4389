// A shell without a display: the three windows as plain state, a main-thread
// loop of posted tasks, and a record of everything sent to the pages, the
// tray and the notification area. Used by the headless driver and by tests.
#pragma once

#include <condition_variable>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "platform/sim/overlay_sim.h"
#include "shell/shell.h"

namespace tallowmere::shell {

class HeadlessShell final : public Shell {
 public:
  struct Broadcast {
    std::string event;
    std::string payload_json;
  };
  struct Notification {
    std::string title;
    std::string body;
  };
  struct Tray {
    std::string id;
    std::string tooltip;
  };
  // Sees every successful broadcast once (not once per window), on the
  // emitting thread.
  using BroadcastObserver = std::function<void(const Broadcast&)>;
  // Sees every notification shown, on the showing thread.
  using NotificationObserver = std::function<void(const Notification&)>;

  // The windows start as the configuration makes them: `main` visible and
  // focused (1280 x 860), `hud` (420 x 160) and `tray` (300 x 420) hidden.
  // The constructing thread is the main thread.
  HeadlessShell();
  ~HeadlessShell() override;

  // --- Shell ---
  void post(Task task) override;
  bool on_main_thread() const override;
  Result emit(std::string_view event, std::string_view payload_json) override;
  void listen(std::string_view event, Listener listener) override;
  Result show_window(std::string_view label) override;
  Result hide_window(std::string_view label) override;
  Result unminimise_window(std::string_view label) override;
  Result focus_window(std::string_view label) override;
  Result set_window_position(std::string_view label, Position position) override;
  Result set_window_size(std::string_view label, Size size) override;
  Result set_click_through(std::string_view label, bool click_through) override;
  std::expected<WindowState, std::string> window_state(std::string_view label) const override;
  std::optional<Rect> work_area_at(Position point) const override;
  std::shared_ptr<platform::OverlayWindow> hud_overlay_window() override { return hud_overlay_; }
  Result create_tray(std::string_view id, std::string_view tooltip,
                     std::function<void(Position click)> on_activate) override;
  Result notify(std::string_view title, std::string_view body) override;
  void request_exit(int code) override;

  // --- The loop (main thread) ---
  // Runs posted tasks until request_exit; returns the exit code.
  int run();
  // Runs the tasks posted so far (and those they post, up to `limit`);
  // returns how many ran. For tests that drive the loop by hand.
  std::size_t run_pending(std::size_t limit = 10'000);
  std::optional<int> exit_code() const;

  // --- Records and scripting (any thread) ---
  // What each window's page received, in order, while recording is on.
  std::vector<Broadcast> received(std::string_view label) const;
  // Whether broadcasts are kept for received() (on by default, for tests).
  // The headless driver hands each one to its observer and keeps none: a
  // long session would otherwise hold every event it ever sent.
  void set_recording(bool on);
  std::vector<Notification> notifications() const;
  std::optional<Tray> tray() const;
  void set_broadcast_observer(BroadcastObserver observer);
  void set_notification_observer(NotificationObserver observer);
  // The next emit fails with `error` (each call scripts one failure).
  void fail_next_emit(std::string error);
  // A user minimising a window, or clicking the tray icon at `click`.
  void minimise_window(std::string_view label);
  void activate_tray(Position click);
  // The work area every point reports (none at start).
  void set_work_area(std::optional<Rect> area);
  // The desktop around the `hud` window: pointer, focus, other windows, and
  // the journal of what the overlay did to the window.
  platform::sim::SimOverlayWindow& sim_hud() { return *hud_overlay_; }

 private:
  struct Window {
    std::string label;
    WindowState state;
    std::vector<std::shared_ptr<const Broadcast>> received;  // one copy shared by the windows
  };
  Window* find(std::string_view label);
  const Window* find(std::string_view label) const;
  template <class F> Result with_window(std::string_view label, F&& change);

  std::thread::id main_thread_;
  mutable std::mutex mutex_;
  std::condition_variable wake_;
  std::deque<Task> tasks_;
  std::optional<int> exit_code_;
  std::vector<Window> windows_;
  std::multimap<std::string, Listener, std::less<>> listeners_;
  std::vector<Notification> notifications_;
  std::optional<Tray> tray_;
  std::optional<Rect> work_area_;
  std::function<void(Position)> tray_activate_;
  std::deque<std::string> scripted_emit_failures_;
  BroadcastObserver observer_;
  NotificationObserver notification_observer_;
  bool recording_ = true;
  std::shared_ptr<platform::sim::SimOverlayWindow> hud_overlay_;
};

}  // namespace tallowmere::shell
