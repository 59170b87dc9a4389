// Bodies of the tray popup commands.
#pragma once

#include <optional>
#include <string_view>

#include "ipc/command.h"
#include "shell/shell.h"

namespace tallowmere::ipc::tray {

Reply tray_open_main(Call& call);      // Sync, State::None; no params
Reply tray_open_settings(Call& call);  // Sync, State::None; no params
Reply tray_open_help(Call& call);      // Sync, State::None; no params
Reply tray_open_thread(Call& call);    // Sync, State::None; sessionId: string
Reply tray_check_updates(Call& call);  // Async, State::None; no params
Reply tray_quit(Call& call);           // Sync, State::None; no params

// Whether the build's updater settings allow a check: an endpoint that is
// not blank and a public key that is neither blank nor a "REPLACE_"
// placeholder.
bool update_settings_configured(std::string_view endpoint, std::string_view pubkey);

// Emits "tallowmere://tray-navigate" {target[, sessionId]} and hands the
// failure back (nothing is logged).
shell::Result emit_tray_navigate(shell::Shell& shell, std::string_view target,
                                 std::optional<std::string_view> session_id);

}  // namespace tallowmere::ipc::tray
