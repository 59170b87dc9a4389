// The speech gate of a voice turn: does this 16 kHz mono audio hold speech?
#pragma once

#include <span>

namespace tallowmere::vad {

class VoiceActivityDetector {
 public:
  virtual ~VoiceActivityDetector() = default;
  // Starts loading the model in the background unless it is loaded or its
  // load failed; returns at once.
  virtual void ensure_loaded() = 0;
  // Fails open: true whenever it cannot judge; false for an empty buffer.
  virtual bool contains_speech(std::span<const float> samples) = 0;
  // True when the model is loaded or its load failed.
  virtual bool is_settled() = 0;
};

}  // namespace tallowmere::vad
