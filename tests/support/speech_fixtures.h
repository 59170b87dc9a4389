// Speech fixtures made at test time: canned-transcript whisper models from
// tools/gen_whisper_model.py and spoken audio from espeak-ng and sox.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

namespace tallowmere::test {

// Runs a program with the given arguments (no shell involved) and returns its
// exit status, or -1 when it could not be started.
int run_program(const std::vector<std::string>& argv);

struct CannedSegment {
  double start = 0.0;
  double end = 2.0;
  std::string text;
};

// Writes a model that transcribes any audio as `segments` and returns its
// path, or nothing when the generator failed. `dims` is "tiny" or "base.en".
std::optional<std::filesystem::path> generate_whisper_model(
    const std::filesystem::path& path, const std::vector<CannedSegment>& segments,
    const std::string& dims = "tiny");

// Speaks `text` with espeak-ng and converts it with sox to a WAV file of the
// given rate, channel count and sample encoding ("signed-integer" with 16
// bits, "floating-point" with 32 bits, ...). Nothing when a tool is missing
// or fails.
std::optional<std::filesystem::path> speak_to_wav(const std::filesystem::path& path,
                                                  const std::string& text, int rate = 16000,
                                                  int channels = 1, int bits = 16,
                                                  const std::string& encoding = "signed-integer");

// The Silero VAD model shipped beside the program.
std::filesystem::path silero_model_path();

}  // namespace tallowmere::test
