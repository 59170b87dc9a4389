// The audio input layer on Linux: the default PulseAudio source (PipeWire's
// pulse server works too), captured in its own format when that is 32-bit
// float or 16-bit signed, else as 32-bit float converted by the server.
#pragma once

#include <memory>

#include "platform/audio.h"
#include "platform/audio_input.h"
#include "platform/microphone.h"

namespace tallowmere::platform::linux_audio {

std::shared_ptr<AudioInputLayer> make_pulse_input_layer();

// The two audio platform objects of the desktop program: capture of the
// default source (recordings in the private temporary folder) and the
// microphone availability answered from the same source.
std::unique_ptr<AudioCapture> make_audio_capture(std::shared_ptr<AudioInputLayer> layer);
std::unique_ptr<MicrophoneBackend> make_microphone_backend(std::shared_ptr<AudioInputLayer> layer);

}  // namespace tallowmere::platform::linux_audio
