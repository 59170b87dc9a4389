// The keyboard hook of an X11 session: XInput2 raw key events on the root
// window (they arrive whichever window has the focus), key grabs on the
// root window to keep Escape from other applications while it is
// intercepted, and XQueryKeymap for key states. Without an X display (a
// Wayland session without XWayland) no key is seen: that is logged once and
// the hook otherwise works as usual, answering from its bindings.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include "platform/hotkey.h"
#include "platform/hotkey_hook.h"

namespace tallowmere::platform::linux_hotkey {

// The Windows virtual-key code of an X keysym, or nothing for keys that
// have none. Right Alt is Alt_R or, on layouts with a third level, the
// ISO_Level3_Shift key.
std::optional<std::uint32_t> vk_of_keysym(unsigned long keysym);

// `display`: the X display to use (nothing: $DISPLAY).
std::unique_ptr<KeySource> make_x11_key_source(std::optional<std::string> display = std::nullopt);
std::unique_ptr<KeyHook> make_x11_hotkey_backend(std::optional<std::string> display = std::nullopt);

}  // namespace tallowmere::platform::linux_hotkey
