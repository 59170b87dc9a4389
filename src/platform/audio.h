// Microphone capture. The capture session itself (start, chunks to a
// listener, stop) comes with the speech engine; this is the object AppState
// owns from start-up.
#pragma once

namespace tallowmere::platform {

class AudioCapture {
 public:
  virtual ~AudioCapture() = default;

  // False in the initial state.
  virtual bool is_recording() const = 0;
};

}  // namespace tallowmere::platform
