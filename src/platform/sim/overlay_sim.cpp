/*
 * Plays the desktop around a window whose visibility, position and size belong to the host's
 * callbacks. Showing, hiding, moving and click-through first consume a matching scripted failure,
 * then ask the host, and enter the journal only on success. Focus, cursor and the set of existing
 * windows are kept here under one mutex, which is not held while a host callback runs.
 */
#include "platform/sim/overlay_sim.h"

#include <algorithm>

#include <fmt/format.h>

namespace tallowmere::platform::sim {

SimOverlayWindow::SimOverlayWindow(SimWindowHost host) : host_(std::move(host)) {}

void SimOverlayWindow::set_work_area(std::optional<ScreenRect> area) {
  std::lock_guard lock(mutex_);
  work_area_ = area;
}

void SimOverlayWindow::set_cursor(std::optional<ScreenPoint> cursor) {
  std::lock_guard lock(mutex_);
  cursor_ = cursor;
}

void SimOverlayWindow::add_window(std::uint64_t handle) {
  std::lock_guard lock(mutex_);
  windows_.insert(handle);
}

void SimOverlayWindow::remove_window(std::uint64_t handle) {
  std::lock_guard lock(mutex_);
  windows_.erase(handle);
  // Closing the focused window leaves a focus of 0 instead of a handle that no longer exists.
  if (foreground_ == handle) foreground_ = 0;
}

void SimOverlayWindow::set_foreground(std::uint64_t handle) {
  std::lock_guard lock(mutex_);
  // Neither the known windows nor refuse_activation() is consulted: this is the user's click, not
  // a program's request.
  foreground_ = handle;
}

void SimOverlayWindow::refuse_activation(bool refuse) {
  std::lock_guard lock(mutex_);
  refuse_activation_ = refuse;
}

void SimOverlayWindow::fail_next(std::string operation, std::string error) {
  std::lock_guard lock(mutex_);
  // Failures add up instead of replacing one another: two for "move" fail the next two moves, and
  // a "show" in between is unaffected.
  failures_.emplace_back(std::move(operation), std::move(error));
}

std::vector<std::string> SimOverlayWindow::journal() const {
  std::lock_guard lock(mutex_);
  return journal_;
}

bool SimOverlayWindow::above() const {
  std::lock_guard lock(mutex_);
  return above_;
}

std::uint64_t SimOverlayWindow::foreground() const {
  std::lock_guard lock(mutex_);
  return foreground_;
}

std::optional<std::string> SimOverlayWindow::take_failure(std::string_view operation) {
  std::lock_guard lock(mutex_);
  auto it = std::find_if(failures_.begin(), failures_.end(), [&](const auto& f) { return f.first == operation; });
  if (it == failures_.end()) return std::nullopt;
  std::string error = std::move(it->second);
  failures_.erase(it);
  return error;
}

// Takes the lock itself, so a caller must have released it: a std::mutex cannot be locked twice by
// one thread.
void SimOverlayWindow::record(std::string entry) {
  std::lock_guard lock(mutex_);
  journal_.push_back(std::move(entry));
}

std::expected<void, std::string> SimOverlayWindow::show() {
  // Checked before the host is asked, so a scripted failure leaves the window as it was.
  if (auto failure = take_failure("show")) return std::unexpected(*failure);
  if (auto shown = host_.set_visible(true); !shown) return shown;
  record("show");
  return {};
}

std::expected<void, std::string> SimOverlayWindow::hide() {
  if (auto failure = take_failure("hide")) return std::unexpected(*failure);
  if (auto hidden = host_.set_visible(false); !hidden) return hidden;
  record("hide");
  return {};
}

std::expected<void, std::string> SimOverlayWindow::set_ignore_cursor_events(bool ignore) {
  if (auto failure = take_failure("clickThrough")) return std::unexpected(*failure);
  if (auto set = host_.set_click_through(ignore); !set) return set;
  record(ignore ? "clickThrough on" : "clickThrough off");
  return {};
}

std::expected<void, std::string> SimOverlayWindow::keep_above() {
  if (auto failure = take_failure("raise")) return std::unexpected(*failure);
  {
    std::lock_guard lock(mutex_);
    // Nothing sets this back, so above() tells whether the window was ever raised.
    above_ = true;
  }
  record("raise");
  return {};
}

std::expected<ScreenSize, std::string> SimOverlayWindow::size() {
  if (auto failure = take_failure("size")) return std::unexpected(*failure);
  return host_.size();
}

std::expected<ScreenRect, std::string> SimOverlayWindow::work_area() {
  // The callback may be unset or may return nothing; either way the scripted area applies. The
  // other host callbacks are called without this test and must be set.
  if (host_.work_area) {
    if (auto area = host_.work_area()) return *area;
  }
  std::lock_guard lock(mutex_);
  if (!work_area_) return std::unexpected("no monitor available");
  return *work_area_;
}

std::expected<void, std::string> SimOverlayWindow::move(ScreenPoint top_left) {
  if (auto failure = take_failure("move")) return std::unexpected(*failure);
  if (auto moved = host_.move(top_left); !moved) return moved;
  record(fmt::format("move {},{}", top_left.x, top_left.y));
  return {};
}

std::optional<ScreenPoint> SimOverlayWindow::cursor_position() {
  std::lock_guard lock(mutex_);
  return cursor_;
}

std::uint64_t SimOverlayWindow::foreground_window() {
  std::lock_guard lock(mutex_);
  return foreground_;
}

bool SimOverlayWindow::window_exists(std::uint64_t handle) {
  std::lock_guard lock(mutex_);
  return windows_.contains(handle);
}

bool SimOverlayWindow::activate_window(std::uint64_t handle) {
  std::lock_guard lock(mutex_);
  // A refusal leaves the focus where it was, and the caller learns of it only from the result.
  if (refuse_activation_ || !windows_.contains(handle)) return false;
  foreground_ = handle;
  return true;
}

}  // namespace tallowmere::platform::sim
