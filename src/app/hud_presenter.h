// How a HUD state reaches the screen. Every change of HUD state, from a
// voice turn or from the hotkey routing, goes through apply_hud_state.
//
// The HUD overlay installs its own presenter (placement, click-through, the
// deferred hide); until one is installed the plain presenter shows the HUD
// window for every state but hidden, hides it for hidden, and announces
// the state as "tallowmere://hud-state". Every presenter keeps Escape
// intercepted exactly while the HUD is up (intercept_escape_for), so that
// Escape reaches the hotkey routing's Escape handler then and only then.
#pragma once

#include <memory>

#include "app/voice_types.h"

namespace tallowmere::shell {
class Shell;
}

namespace tallowmere::app {

class HudPresenter {
 public:
  virtual ~HudPresenter() = default;
  // Called from any thread.
  virtual void apply_hud_state(shell::Shell& shell, const HudState& state) = 0;
};

// Replaces the presenter (null: back to the plain one).
void set_hud_presenter(std::shared_ptr<HudPresenter> presenter);
void apply_hud_state(shell::Shell& shell, const HudState& state);

// Escape interception for a HUD state: on for every state but hidden.
void intercept_escape_for(shell::Shell& shell, const HudState& state);

}  // namespace tallowmere::app
