/*
 * Turns a HUD state into overlay calls, Escape interception and the event the page renders from. A
 * state comes in through apply_hud_state, which corrects an unknown tag, changes the window, sets
 * Escape and announces the result last. Each shown state takes a new number from one shared
 * counter, and a deferred hide carries the number it was scheduled under, so it can tell whether a
 * newer state has replaced its own. The page's commands skip that path and act on the backends
 * held by AppState directly.
 */
#include "app/hud.h"

#include <mutex>

#include "app/app_state.h"
#include "ipc/dispatcher.h"
#include "ipc/events.h"
#include "shell/shell.h"
#include "util/log.h"

namespace tallowmere::app {

namespace {

constexpr std::string_view k_target = "hud";

std::mutex g_timer_mutex;
HudTimer g_timer;

// Window changes of the HUD happen one at a time: a pending hide that
// found its generation current hides before a newer show can start, never
// after it, so the HUD is never left hidden under a state that should show
// (nor shown under one that should not).
std::mutex g_window_mutex;

// Tags are compared by value, so a state added after DictationCopied counts as unknown, and is
// shown as hidden, until this bound moves with it.
bool known(HudState::Tag tag) { return tag <= HudState::Tag::DictationCopied; }

// The timer is copied under the lock and called outside it, so a timer or its task may call
// set_hud_timer without locking g_timer_mutex twice.
void run_later(std::chrono::milliseconds delay, std::function<void()> task) {
  HudTimer timer;
  {
    std::lock_guard lock(g_timer_mutex);
    timer = g_timer;
  }
  if (timer) {
    timer(delay, std::move(task));
  } else {
    ipc::async_runtime().after(delay, std::move(task));
  }
}

// The raw pointer belongs to the AppState, so the caller keeps its shared_ptr for as long as it
// uses the overlay.
platform::OverlayBackend* overlay_of(const std::shared_ptr<AppState>& state) {
  return state ? state->overlay_backend.get() : nullptr;
}

void set_escape_intercept(const std::shared_ptr<AppState>& state, bool on) {
  if (state && state->hotkey_backend) state->hotkey_backend->set_escape_intercept(on);
}

// Click-through first, so that a window that stays mapped a moment longer
// already lets the mouse through.
void hide_overlay(platform::OverlayBackend& overlay) {
  (void)overlay.set_hud_click_through(true);
  if (auto hidden = overlay.hide_hud_overlay(); !hidden) {
    log::warn(k_target, "overlay hide failed", {{"error", hidden.error().to_string()}});
  }
}

void emit_ignoring_failure(shell::Shell& shell, std::string_view event, const json::OrderedJson& payload) {
  (void)ipc::emit_event(shell, event, payload);
}

}  // namespace

std::atomic<std::uint64_t>& hud_generation() {
  static std::atomic<std::uint64_t> generation{0};
  return generation;
}

// A tag outside the four dictation states falls to the default and lets the mouse through, so an
// unexpected state cannot block the desktop beneath.
bool hud_click_through_for(HudState::Tag tag) {
  switch (tag) {
    case HudState::Tag::DictationListening:
    case HudState::Tag::DictationCleaning:
    case HudState::Tag::DictationInserted:
    case HudState::Tag::DictationCopied: return false;
    default: return true;
  }
}

bool hud_hides_by_itself(HudState::Tag tag) {
  return tag == HudState::Tag::Routed || tag == HudState::Tag::Error || tag == HudState::Tag::DictationInserted ||
         tag == HudState::Tag::DictationCopied;
}

void set_hud_timer(HudTimer timer) {
  std::lock_guard lock(g_timer_mutex);
  g_timer = std::move(timer);
}

void emit_hud_state(shell::Shell& shell, const HudState& state) {
  ipc::emit_to_all(shell, ipc::events::k_hud_state, state.to_json());
}

void hud_mode_transition(shell::Shell& shell, const HudState& state) {
  HudState::Tag tag = state.tag;
  if (!known(tag)) {
    // Nothing can show a state it does not know; hidden is the one that
    // cannot leave anything on screen.
    log::warn(k_target, "unknown hud state — hiding the hud", {{"mode", static_cast<unsigned>(tag)}});
    tag = HudState::Tag::Hidden;
  }
  log::debug(k_target, "hud mode transition", {{"mode", static_cast<unsigned>(tag)}});
  auto app_state = shell.app_state();
  platform::OverlayBackend* overlay = overlay_of(app_state);
  std::lock_guard lock(g_window_mutex);
  if (tag == HudState::Tag::Hidden) {
    if (overlay) hide_overlay(*overlay);
    // Hiding leaves the counter alone: a hide still pending from a transient state finds its
    // number current and hides the overlay once more, unless a newer state was shown in between.
    return;
  }
  // The increment and the show happen under one lock. If the counter was 7, this state owns 8; a
  // later shown state makes it 9, and the hide scheduled with 8 then does nothing.
  const std::uint64_t generation = ++hud_generation();
  if (overlay) {
    if (auto shown = overlay->show_hud_overlay(); !shown) {
      log::warn(k_target, "overlay show FAILED — HUD will not appear", {{"error", shown.error().to_string()}});
    } else {
      log::debug(k_target, "overlay shown");
    }
    (void)overlay->set_hud_click_through(hud_click_through_for(tag));
  }
  // g_window_mutex is still held here and the scheduled task locks it too, so an installed timer
  // must not run the task inside this call.
  if (hud_hides_by_itself(tag)) schedule_hud_hide(shell, generation);
}

void schedule_hud_hide(shell::Shell& shell, std::uint64_t generation) {
  // The task may run after the shell is gone, so it touches the raw pointer only once the lifetime
  // is locked, and holds that lock to its end.
  run_later(k_hud_hide_delay, [target = &shell, alive = shell.lifetime(), generation] {
    auto live = alive.lock();
    if (!live) return;
    auto app_state = target->app_state();
    platform::OverlayBackend* overlay = overlay_of(app_state);
    std::lock_guard lock(g_window_mutex);
    // Tested under the window lock, which is kept until Escape is released as well. A newer show
    // waits for all of it, and its own switch to intercepting Escape comes afterwards and stands.
    if (hud_generation().load() != generation) return;
    if (overlay) {
      (void)overlay->set_hud_click_through(true);
      (void)overlay->hide_hud_overlay();
    }
    // With the HUD gone Escape belongs to the other applications again.
    set_escape_intercept(app_state, false);
  });
}

// The corrected state is used for the window, Escape and the event alike, so the page is told
// hidden when an unknown tag hid the window.
void apply_hud_state(shell::Shell& shell, const HudState& state) {
  const HudState shown = known(state.tag) ? state : HudState::hidden();
  hud_mode_transition(shell, shown);
  set_escape_intercept(shell.app_state(), shown.tag != HudState::Tag::Hidden);
  if (shown.tag == HudState::Tag::Routed) shell::show_main_window(shell);
  emit_hud_state(shell, shown);
}

void set_hud_cancellable(AppState& state, bool cancellable) {
  if (state.hotkey_backend) state.hotkey_backend->set_escape_intercept(cancellable);
}

// Without an approval the window is neither shown nor hidden; only the flag and click-through
// change. The flag is recorded even when there is no overlay.
void set_hud_interactive(AppState& state, bool interactive, bool approval) {
  state.approval_showing.exchange(approval);
  auto* overlay = state.overlay_backend.get();
  if (!overlay) return;
  if (approval) {
    (void)overlay->position_hud(platform::HudAnchor::Bottom);
    (void)overlay->show_hud_overlay();
    (void)overlay->raise_hud_topmost();
  }
  (void)overlay->set_hud_click_through(!interactive);
}

void approve_action(shell::Shell& shell, AppState& state, const std::string& message_id) {
  state.approval_showing.exchange(false);
  if (state.overlay_backend) (void)state.overlay_backend->set_hud_click_through(true);
  // The page shows the card being carried out, then learns which card.
  emit_ignoring_failure(shell, ipc::events::k_hud_state, HudState::processing("").to_json());
  json::OrderedJson decision = json::OrderedJson::object();
  decision["messageId"] = message_id;
  decision["decision"] = "approve";
  emit_ignoring_failure(shell, ipc::events::k_hud_approval_decision, decision);
}

// The decision goes out before the window is hidden, and the hidden state is announced last.
// Failed events are ignored, so the window and Escape are still reset when the page cannot be
// told.
void reject_action(shell::Shell& shell, AppState& state, const std::string& message_id) {
  state.approval_showing.exchange(false);
  json::OrderedJson decision = json::OrderedJson::object();
  decision["messageId"] = message_id;
  decision["decision"] = "reject";
  emit_ignoring_failure(shell, ipc::events::k_hud_approval_decision, decision);
  if (state.overlay_backend) {
    (void)state.overlay_backend->set_hud_click_through(true);
    (void)state.overlay_backend->hide_hud_overlay();
  }
  // A hidden HUD has nothing for Escape to cancel.
  if (state.hotkey_backend) state.hotkey_backend->set_escape_intercept(false);
  emit_ignoring_failure(shell, ipc::events::k_hud_state, HudState::hidden().to_json());
}

void dismiss_hud(shell::Shell& shell, AppState& state) {
  state.approval_showing.exchange(false);
  if (state.overlay_backend) {
    (void)state.overlay_backend->set_hud_click_through(true);
    (void)state.overlay_backend->hide_hud_overlay();
  }
  if (state.hotkey_backend) state.hotkey_backend->set_escape_intercept(false);
  emit_hud_state(shell, HudState::hidden());
}

}  // namespace tallowmere::app
