// The speech-to-text engine as voice turns see it.
#pragma once

#include <expected>
#include <filesystem>
#include <span>
#include <stop_token>
#include <string>

namespace tallowmere::transcription {

// Errors are message texts ("whisper inference failed: FailedToEncode", ...).
class Transcriber {
 public:
  virtual ~Transcriber() = default;
  // Loads the model (and runs one short transcription) on a background
  // thread; returns at once.
  virtual void start_warm_up() = 0;
  // Decodes a WAV file, brings it to 16 kHz mono and transcribes it.
  virtual std::expected<std::string, std::string> transcribe_wav(const std::filesystem::path& path) = 0;
  // Transcribes 16 kHz mono samples; fewer than 8000 give the empty text.
  // The text has passed the non-speech filter.
  virtual std::expected<std::string, std::string> transcribe(std::span<const float> samples) = 0;
  // transcribe, given up as soon as `stop` is requested: a live pass that the
  // end of its turn made useless must not hold the processor the final
  // transcription needs. A pass given up answers an error.
  virtual std::expected<std::string, std::string> transcribe_until(std::span<const float> samples,
                                                                   std::stop_token stop) {
    (void)stop;
    return transcribe(samples);
  }
  // True when a model is loaded or its last load failed.
  virtual bool is_settled() = 0;
};

}  // namespace tallowmere::transcription
