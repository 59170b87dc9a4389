// The HUD's states on screen. The native side alone decides what the HUD
// shows; the page in the `hud` window renders the state it is told about
// ("tallowmere://hud-state").
//
// Every change goes through hud_mode_transition (shown or hidden,
// click-through or interactive, the automatic hide of transient states)
// and then emit_hud_state; apply_hud_state, the voice turn's way in, also
// keeps Escape intercepted exactly while the HUD is up and brings the main
// window forward when a turn was handed to the chat.
//
// The five HUD commands of the page live here too: Escape on demand,
// click-through on demand, and the decision on an approval card shown in
// the HUD (announced, never carried out here).
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <string>

#include "app/voice_types.h"

namespace tallowmere::shell {
class Shell;
}

namespace tallowmere::app {

class AppState;

// Transient states (a routed turn, an error, a finished dictation) go away
// by themselves after this long unless a newer state came meanwhile.
inline constexpr std::chrono::milliseconds k_hud_hide_delay{2500};

// Moves on at every transition to a shown state (and at a dictation's
// stop); a pending hide fires only while it still holds the value it was
// scheduled with.
std::atomic<std::uint64_t>& hud_generation();

// Whether the HUD lets the mouse through in a state: every state but the
// four dictation states, where the page offers buttons.
bool hud_click_through_for(HudState::Tag tag);
// Whether a state hides by itself after k_hud_hide_delay.
bool hud_hides_by_itself(HudState::Tag tag);

// Runs `task` once after `delay`. By default a timer of the asynchronous
// runtime; tests install one that a virtual clock drives. Empty: back to
// the default.
using HudTimer = std::function<void(std::chrono::milliseconds delay, std::function<void()> task)>;
void set_hud_timer(HudTimer timer);

// "tallowmere://hud-state" with the state; a failure is only logged.
void emit_hud_state(shell::Shell& shell, const HudState& state);
// Makes the overlay match the state (only its variant matters) and, for a
// transient state, schedules the hide. Failures are logged.
void hud_mode_transition(shell::Shell& shell, const HudState& state);
// The transition, Escape interception, the main window for a routed turn,
// then the event. Callable from any thread.
void apply_hud_state(shell::Shell& shell, const HudState& state);
// Hides the HUD after k_hud_hide_delay unless hud_generation() has moved
// past `generation` by then. Returns at once.
void schedule_hud_hide(shell::Shell& shell, std::uint64_t generation);

// --- The HUD page's commands ---
// Escape interception on or off.
void set_hud_cancellable(AppState& state, bool cancellable);
// Records whether an approval card shows (the hero key waits while one
// does), brings the HUD up for it, and sets click-through to !interactive.
void set_hud_interactive(AppState& state, bool interactive, bool approval);
// The user's decision on the card `message_id`: approve leaves the HUD up
// in `processing`, reject hides it; dismiss hides it without a decision.
void approve_action(shell::Shell& shell, AppState& state, const std::string& message_id);
void reject_action(shell::Shell& shell, AppState& state, const std::string& message_id);
void dismiss_hud(shell::Shell& shell, AppState& state);

}  // namespace tallowmere::app
