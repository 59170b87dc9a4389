// The audio input layer on Linux: the default PulseAudio source (PipeWire's
// pulse server works too), captured in its own format when that is 32-bit
// float or 16-bit signed, else as 32-bit float converted by the server.
#pragma once

#include <memory>

#include "platform/audio_input.h"

namespace tallowmere::platform::linux_audio {

std::shared_ptr<AudioInputLayer> make_pulse_input_layer();

}  // namespace tallowmere::platform::linux_audio
