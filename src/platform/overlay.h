// The HUD window as an overlay: click-through and hide. Carries no state of
// its own; acts on the shell's "hud" window.
#pragma once

#include <expected>

#include "platform/error.h"

namespace tallowmere::shell {
class Shell;
}

namespace tallowmere::platform {

class OverlayBackend {
 public:
  virtual ~OverlayBackend() = default;

  // Records the application handle once (the first value stays). Until then
  // the window operations fail with "overlay app handle not initialised".
  virtual void init(shell::Shell& shell) = 0;
  // true: the HUD ignores the mouse.
  virtual std::expected<void, PlatformError> set_hud_click_through(bool click_through) = 0;
  virtual std::expected<void, PlatformError> hide_hud_overlay() = 0;
};

}  // namespace tallowmere::platform
