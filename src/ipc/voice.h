// Bodies of the voice-turn, dictation, and tracked-field commands.
#pragma once

#include "ipc/command.h"

namespace tallowmere::ipc::voice {

// The handlers share one signature, so they can be dispatched alike: arguments and application
// state come in through the Call, and the outcome, an error included, goes back as the Reply.
Reply toggle_hero_turn(Call& call);
Reply clean_dictation(Call& call);
Reply dictation_upsell(Call& call);
Reply post_dictation_correction(Call& call);
Reply get_stt_high_accuracy(Call& call);
Reply set_stt_high_accuracy(Call& call);
Reply set_dictation_vocab(Call& call);
Reply dictation_context(Call& call);
Reply dictation_screen_context(Call& call);
Reply frontmost_app(Call& call);
Reply track_dictation_field(Call& call);
Reply tracked_field_focused(Call& call);
Reply read_tracked_field(Call& call);
Reply clear_tracked_field(Call& call);

}  // namespace tallowmere::ipc::voice
