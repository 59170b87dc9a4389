// Bodies of the system and diagnostics commands: permission states, links
// and settings pages, the about box, the support line and renderer hang
// reports. All synchronous.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "ipc/command.h"

namespace tallowmere::ipc::system {

Reply check_permissions(Call& call);         // State::Required; no params
Reply request_microphone(Call& call);        // State::Required; no params
Reply permissions_all_granted(Call& call);   // State::Required; no params
Reply open_url(Call& call);                  // State::None; url: string
Reply open_settings_pane(Call& call);        // State::None; pane: string
Reply app_about(Call& call);                 // State::None; no params
Reply support_diagnostics(Call& call);       // State::None; no params
Reply log_hang_report(Call& call);           // State::None; stamp: string, body: string

// The "ms-settings:" page of a settings pane name, or nothing for an unknown
// pane (exact, case-sensitive).
std::optional<std::string_view> settings_page(std::string_view pane);

// The about box: each value trimmed, or its default when blank or absent
// ("Tallowmere" for the name, an em dash for the version).
OrderedJson about_info(std::optional<std::string_view> name, std::optional<std::string_view> version);

// "Windows"-style version line of this machine: "Linux {release}" from
// uname, or "Linux" when it cannot be read.
std::string os_version();

}  // namespace tallowmere::ipc::system
