/*
 * Keeps windows, tray, notifications and events as in-memory state, so shell calls take effect
 * without a display. One mutex guards the task queue, window states, callbacks and records;
 * callbacks and tasks are copied or moved out under it and run after it is released, so they may
 * call back into the shell. Posted tasks wait in a queue until run() or run_pending() takes them,
 * while emit(), notify() and activate_tray() call their callbacks at once on the calling thread.
 * The overlay built in the constructor goes through the same public window methods.
 */
#include "shell/headless/headless_shell.h"

#include <fmt/format.h>

namespace tallowmere::shell {

HeadlessShell::HeadlessShell() : main_thread_(std::this_thread::get_id()) {
  windows_.push_back({std::string(k_main_window), WindowState{true, true, false, {}, {1280, 860}, false}, {}});
  windows_.push_back({std::string(k_hud_window), WindowState{false, false, false, {}, {420, 160}, true}, {}});
  windows_.push_back({std::string(k_tray_window), WindowState{false, false, false, {}, {300, 420}, false}, {}});
  // The overlay reaches the `hud` window through the same records as every
  // other caller. Nothing happens once the shell starts going away.
  platform::sim::SimWindowHost host;
  // The overlay is handed out as a shared_ptr and can outlive the shell, so each callback checks
  // this token before it touches the captured `this`.
  auto alive = lifetime();
  const auto gone = [] { return std::unexpected(fmt::format("window `{}` not found", k_hud_window)); };
  host.set_visible = [this, alive, gone](bool visible) -> Result {
    if (!alive.lock()) return gone();
    return visible ? show_window(k_hud_window) : hide_window(k_hud_window);
  };
  host.set_click_through = [this, alive, gone](bool ignore) -> Result {
    if (!alive.lock()) return gone();
    return set_click_through(k_hud_window, ignore);
  };
  host.move = [this, alive, gone](platform::ScreenPoint at) -> Result {
    if (!alive.lock()) return gone();
    return set_window_position(k_hud_window, {at.x, at.y});
  };
  host.size = [this, alive, gone]() -> std::expected<platform::ScreenSize, std::string> {
    if (!alive.lock()) return gone();
    auto state = window_state(k_hud_window);
    if (!state) return std::unexpected(state.error());
    return platform::ScreenSize{state->size.width, state->size.height};
  };
  // An empty result can mean either that the shell is going away or that no work area has been
  // set.
  host.work_area = [this, alive]() -> std::optional<platform::ScreenRect> {
    if (!alive.lock()) return std::nullopt;
    auto area = work_area_at({});
    if (!area) return std::nullopt;
    return platform::ScreenRect{area->x, area->y, area->width, area->height};
  };
  hud_overlay_ = std::make_shared<platform::sim::SimOverlayWindow>(std::move(host));
}

// Ends the lifetime while the members still exist, so overlay callbacks that start later return
// early instead of reaching destroyed state.
HeadlessShell::~HeadlessShell() { end_lifetime(); }

void HeadlessShell::post(Task task) {
  {
    std::lock_guard lock(mutex_);
    tasks_.push_back(std::move(task));
  }
  // Notifying after the lock is released spares the woken thread from blocking on a mutex still
  // held here.
  wake_.notify_all();
}

bool HeadlessShell::on_main_thread() const { return std::this_thread::get_id() == main_thread_; }

// Takes no lock itself: callers hold mutex_ while they search and while they use the pointer.
HeadlessShell::Window* HeadlessShell::find(std::string_view label) {
  for (auto& w : windows_) {
    if (w.label == label) return &w;
  }
  return nullptr;
}

const HeadlessShell::Window* HeadlessShell::find(std::string_view label) const {
  for (const auto& w : windows_) {
    if (w.label == label) return &w;
  }
  return nullptr;
}

// Runs `change` with mutex_ held. The mutex is not recursive, so `change` must touch only the
// window it is given and call no shell method that locks.
template <class F>
Result HeadlessShell::with_window(std::string_view label, F&& change) {
  std::lock_guard lock(mutex_);
  Window* window = find(label);
  if (window == nullptr) return std::unexpected(fmt::format("window `{}` not found", label));
  change(*window);
  return {};
}

Result HeadlessShell::emit(std::string_view event, std::string_view payload_json) {
  auto broadcast = std::make_shared<const Broadcast>(Broadcast{std::string(event), std::string(payload_json)});
  std::vector<Listener> listeners;
  BroadcastObserver observer;
  {
    std::lock_guard lock(mutex_);
    // A scripted failure is checked first and used up, so a failed emit leaves no record and
    // reaches neither observer nor listeners. After fail_next_emit("a") and fail_next_emit("b"),
    // the next two emits fail with "a" then "b", and the third goes through.
    if (!scripted_emit_failures_.empty()) {
      std::string error = std::move(scripted_emit_failures_.front());
      scripted_emit_failures_.pop_front();
      return std::unexpected(std::move(error));
    }
    if (recording_) {
      for (auto& w : windows_) w.received.push_back(broadcast);
    }
    // Listeners are copied in the order they were registered. One added by a callback during this
    // emit hears only later events.
    auto [first, last] = listeners_.equal_range(event);
    for (auto it = first; it != last; ++it) listeners.push_back(it->second);
    observer = observer_;
  }
  if (observer) observer(*broadcast);
  for (auto& listener : listeners) listener(broadcast->payload_json);
  return {};
}

// Registering the same listener twice makes it run twice per event. Entries stay for the shell's
// life, so whatever a listener captures must remain valid that long.
void HeadlessShell::listen(std::string_view event, Listener listener) {
  std::lock_guard lock(mutex_);
  listeners_.emplace(std::string(event), std::move(listener));
}

Result HeadlessShell::show_window(std::string_view label) {
  return with_window(label, [](Window& w) { w.state.visible = true; });
}

// A hidden window gives up focus, and no other window gains it; showing it again does not bring
// focus back.
Result HeadlessShell::hide_window(std::string_view label) {
  return with_window(label, [](Window& w) {
    w.state.visible = false;
    w.state.focused = false;
  });
}

Result HeadlessShell::unminimise_window(std::string_view label) {
  return with_window(label, [](Window& w) { w.state.minimised = false; });
}

Result HeadlessShell::focus_window(std::string_view label) {
  std::lock_guard lock(mutex_);
  Window* window = find(label);
  // The label is resolved before any flag changes, so an unknown one leaves the current focus
  // alone.
  if (window == nullptr) return std::unexpected(fmt::format("window `{}` not found", label));
  // One window holds the focus at a time.
  for (auto& w : windows_) w.state.focused = false;
  window->state.focused = true;
  return {};
}

Result HeadlessShell::set_window_position(std::string_view label, Position position) {
  return with_window(label, [position](Window& w) { w.state.position = position; });
}

Result HeadlessShell::set_window_size(std::string_view label, Size size) {
  return with_window(label, [size](Window& w) { w.state.size = size; });
}

Result HeadlessShell::set_click_through(std::string_view label, bool click_through) {
  return with_window(label, [click_through](Window& w) { w.state.click_through = click_through; });
}

std::optional<Rect> HeadlessShell::work_area_at(Position) const {
  std::lock_guard lock(mutex_);
  return work_area_;
}

void HeadlessShell::set_work_area(std::optional<Rect> area) {
  std::lock_guard lock(mutex_);
  work_area_ = area;
}

std::expected<WindowState, std::string> HeadlessShell::window_state(std::string_view label) const {
  std::lock_guard lock(mutex_);
  const Window* window = find(label);
  if (window == nullptr) return std::unexpected(fmt::format("window `{}` not found", label));
  return window->state;
}

Result HeadlessShell::create_tray(std::string_view id, std::string_view tooltip,
                                  std::function<void(Position click)> on_activate) {
  std::lock_guard lock(mutex_);
  // Only one tray can exist: a second call fails whatever its id, and the first tray keeps its
  // callback.
  if (tray_) return std::unexpected(fmt::format("tray icon `{}` already exists", tray_->id));
  tray_ = Tray{std::string(id), std::string(tooltip)};
  tray_activate_ = std::move(on_activate);
  return {};
}

Result HeadlessShell::notify(std::string_view title, std::string_view body) {
  Notification shown{std::string(title), std::string(body)};
  NotificationObserver observer;
  {
    std::lock_guard lock(mutex_);
    if (recording_) notifications_.push_back(shown);
    observer = notification_observer_;
  }
  if (observer) observer(shown);
  return {};
}

void HeadlessShell::set_notification_observer(NotificationObserver observer) {
  std::lock_guard lock(mutex_);
  notification_observer_ = std::move(observer);
}

void HeadlessShell::request_exit(int code) {
  {
    std::lock_guard lock(mutex_);
    // The first code wins: request_exit(0) followed by request_exit(3) makes run() return 0.
    if (!exit_code_) exit_code_ = code;
  }
  wake_.notify_all();
}

int HeadlessShell::run() {
  for (;;) {
    Task task;
    {
      std::unique_lock lock(mutex_);
      wake_.wait(lock, [this] { return exit_code_.has_value() || !tasks_.empty(); });
      // Exit is tested before the queue, so tasks still waiting are not run. The code stays set,
      // and a later run() returns at once.
      if (exit_code_) return *exit_code_;
      task = std::move(tasks_.front());
      tasks_.pop_front();
    }
    task();
  }
}

// Pays no attention to a requested exit. The limit stops tasks that keep posting more: with limit
// 3 and two queued tasks that each post another, three run, one stays queued and 3 is returned.
std::size_t HeadlessShell::run_pending(std::size_t limit) {
  std::size_t ran = 0;
  while (ran < limit) {
    Task task;
    {
      std::lock_guard lock(mutex_);
      if (tasks_.empty()) break;
      task = std::move(tasks_.front());
      tasks_.pop_front();
    }
    task();
    ++ran;
  }
  return ran;
}

std::optional<int> HeadlessShell::exit_code() const {
  std::lock_guard lock(mutex_);
  return exit_code_;
}

std::vector<HeadlessShell::Broadcast> HeadlessShell::received(std::string_view label) const {
  std::lock_guard lock(mutex_);
  const Window* window = find(label);
  std::vector<Broadcast> out;
  // An unknown label gives the same empty list as a window that received nothing.
  if (window == nullptr) return out;
  out.reserve(window->received.size());
  for (const auto& broadcast : window->received) out.push_back(*broadcast);
  return out;
}

std::vector<HeadlessShell::Notification> HeadlessShell::notifications() const {
  std::lock_guard lock(mutex_);
  return notifications_;
}

std::optional<HeadlessShell::Tray> HeadlessShell::tray() const {
  std::lock_guard lock(mutex_);
  return tray_;
}

void HeadlessShell::set_recording(bool on) {
  std::lock_guard lock(mutex_);
  recording_ = on;
  if (!on) {
    // Turning recording off also drops the broadcasts already kept, while recorded notifications
    // remain.
    for (auto& w : windows_) w.received.clear();
  }
}

void HeadlessShell::set_broadcast_observer(BroadcastObserver observer) {
  std::lock_guard lock(mutex_);
  // An emit that has already copied the old observer may still call it after this returns.
  observer_ = std::move(observer);
}

void HeadlessShell::fail_next_emit(std::string error) {
  std::lock_guard lock(mutex_);
  scripted_emit_failures_.push_back(std::move(error));
}

// An unknown label is silently ignored. Focus is dropped here and unminimise_window does not
// restore it.
void HeadlessShell::minimise_window(std::string_view label) {
  (void)with_window(label, [](Window& w) {
    w.state.minimised = true;
    w.state.focused = false;
  });
}

void HeadlessShell::activate_tray(Position click) {
  std::function<void(Position)> activate;
  {
    std::lock_guard lock(mutex_);
    activate = tray_activate_;
  }
  // Does nothing until create_tray has stored a callback.
  if (activate) activate(click);
}

}  // namespace tallowmere::shell
