// The application's side of the keyboard hook: every press and release is
// announced to the windows ("tallowmere://hotkey"); the hero key runs voice
// turns natively (a hold of 450 ms starts one, or the press itself with hold
// debouncing off; the release finishes or drops it); Escape cancels the turn
// in progress ("tallowmere://hud-cancel"). The dictation key is only
// announced: the HUD page drives dictation through its own commands.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <expected>
#include <functional>
#include <optional>
#include <string>

#include "app/app_state.h"
#include "platform/hotkey.h"
#include "util/json.h"

namespace tallowmere::shell {
class Shell;
}

namespace tallowmere::app {

inline constexpr std::chrono::milliseconds k_hero_hold{450};
// The minimum hold when the registry cannot be read.
inline constexpr std::uint64_t k_fallback_min_hold_ms = 50;

// Moves on at every debounced hero press (the press's hold timer keeps the
// new value), every hero release and every Escape; a hold timer starts its
// turn only while the counter still holds its value.
std::atomic<std::uint64_t>& hero_press_generation();

// Runs `fire` once after `delay`, on a thread where blocking is allowed.
// Tests install a timer they fire themselves; an empty one goes back to the
// runtime's timers (util/runtime.h), which start no thread of their own.
using HoldTimer = std::function<void(std::chrono::milliseconds delay, std::function<void()> fire)>;
void set_hold_timer(HoldTimer timer);

// {"role", "phase", "heldMs", "altHeld"}, in that order.
json::OrderedJson hotkey_event_payload(const platform::HotkeyEvent& event);

// The hook's event sink and Escape handler. Called on the dispatch thread,
// the held-key poll thread or a blocking task; they block (a release waits
// for the final transcription), so never on the main thread or a worker
// of the asynchronous runtime.
void on_hotkey_event(shell::Shell& shell, const platform::HotkeyEvent& event);
void on_escape(shell::Shell& shell);

// Starts a hero voice turn and parks it in the voice-turn slot, releasing a
// turn still parked there first. With `generation`, the turn starts only
// while hero_press_generation() still holds it, tested under the slot's
// lock: a release or Escape that moved it on before then finds no turn
// started, and one that comes later waits for the turn and ends it.
void begin_hero_turn_on_hold(shell::Shell& shell, std::optional<std::uint64_t> generation = std::nullopt);

// Takes the voice-turn slot from a plain thread, blocking until it is free.
VoiceTurnSlot::Guard lock_turn_slot_blocking(VoiceTurnSlot& slot);

// Start-up: the saved bindings go to the hook and the registry, then the
// hook starts with on_hotkey_event and on_escape. Error: why the hook could
// not start (start-up stops).
std::expected<void, std::string> start_hotkeys(shell::Shell& shell, AppState& state);

}  // namespace tallowmere::app
