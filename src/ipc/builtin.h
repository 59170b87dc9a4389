// Bodies of the dictation, and text-insertion commands that the
// dispatcher runs itself. What needs a subsystem that is not built yet
// answers that it is not available.
#pragma once

#include "app/dictation_turn.h"
#include "ipc/command.h"

namespace tallowmere::ipc::builtin {

// Sync, State::Required.
Reply insert_text(Call& call);             // text: string; slackAutoTag: optional bool
Reply replace_last_insertion(Call& call);  // previous: string; replacement: string
Reply focused_field(Call& call);           // no params

// Async, State::Required.
Reply start_dictation(Call& call);   // no params
Reply stop_dictation(Call& call);    // no params
Reply dictation_active(Call& call);  // no params

// The refusal of a dictation or hero turn without the microphone.
inline constexpr std::string_view k_microphone_off = app::k_microphone_off_text;

}  // namespace tallowmere::ipc::builtin
