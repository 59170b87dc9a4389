/*
 * Holds the parts of the shell that need no toolkit: two mutex-guarded slots, one for the
 * application state and one for the exit clean-up, and the sequence that brings the main window
 * forward through the virtual window calls.
 */
#include "shell/shell.h"

#include <utility>

#include "util/log.h"

namespace tallowmere::shell {

bool Shell::manage(std::shared_ptr<app::AppState> state) {
  std::lock_guard lock(state_mutex_);
  if (state_) return false;
  state_ = std::move(state);
  return true;
}

std::shared_ptr<app::AppState> Shell::app_state() const {
  std::lock_guard lock(state_mutex_);
  return state_;
}

void Shell::set_clean_up_before_exit(Task clean_up) {
  std::lock_guard lock(clean_up_mutex_);
  clean_up_ = std::move(clean_up);
}

void Shell::clean_up_before_exit() {
  Task clean_up;
  {
    std::lock_guard lock(clean_up_mutex_);
    // Emptying the slot under the lock lets only one caller get a given task; running it after the
    // lock is released lets the task register another without deadlocking.
    clean_up = std::exchange(clean_up_, nullptr);
  }
  if (clean_up) clean_up();
}

void show_main_window(Shell& shell) {
  constexpr std::string_view target = "tallowmere_lib::app";
  if (!shell.window_state(k_main_window)) {
    log::error(target, "show_main_window: no window labelled 'main'");
    return;
  }
  if (auto r = shell.show_window(k_main_window); !r) {
    log::error(target, "show_main_window: show failed", {{"error", r.error()}});
  }
  if (auto r = shell.unminimise_window(k_main_window); !r) {
    log::error(target, "show_main_window: unminimize failed", {{"error", r.error()}});
  }
  if (auto r = shell.focus_window(k_main_window); !r) {
    log::error(target, "show_main_window: set_focus failed", {{"error", r.error()}});
  }
}

}  // namespace tallowmere::shell
