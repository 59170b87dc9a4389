/*
 * Makes speech test data by running external programs: a Python script for whisper models,
 * espeak-ng and then sox for WAV files. They all go through run_program, which waits for the child
 * and turns its end into a number; the callers treat anything but 0 as failure and return nothing.
 */
#include "support/speech_fixtures.h"

#include <fmt/format.h>
#include <spawn.h>
#include <sys/wait.h>

extern char** environ;

namespace tallowmere::test {

int run_program(const std::vector<std::string>& argv) {
  if (argv.empty()) return -1;
  std::vector<char*> args;
  args.reserve(argv.size() + 1);
  // The pointers lead into the strings of argv, which outlive the call; the null added after them
  // marks the end of the list.
  for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  pid_t pid = 0;
  if (::posix_spawnp(&pid, args[0], nullptr, nullptr, args.data(), environ) != 0) return -1;
  int status = 0;
  // A signal can interrupt the wait, which is then repeated so that the child is still reaped.
  while (::waitpid(pid, &status, 0) < 0) {
    if (errno != EINTR) return -1;
  }
  // A child killed by a signal has no exit status and also gives -1.
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

std::optional<std::filesystem::path> generate_whisper_model(
    const std::filesystem::path& path, const std::vector<CannedSegment>& segments,
    const std::string& dims) {
  std::vector<std::string> argv = {"python3", std::string(TALLOWMERE_SOURCE_DIR) + "/tools/gen_whisper_model.py",
                                   "--out", path.string(), "--dims", dims};
  for (const auto& s : segments) {
    // Times are passed with two decimals, so 2.0 becomes "2.00".
    argv.insert(argv.end(), {"--segment", fmt::format("{:.2f}", s.start), fmt::format("{:.2f}", s.end), s.text});
  }
  if (run_program(argv) != 0) return std::nullopt;
  return path;
}

std::optional<std::filesystem::path> speak_to_wav(const std::filesystem::path& path,
                                                  const std::string& text, int rate, int channels,
                                                  int bits, const std::string& encoding) {
  const auto raw = std::filesystem::path(path.string() + ".espeak.wav");
  if (run_program({"espeak-ng", "-w", raw.string(), text}) != 0) return std::nullopt;
  const int status = run_program({"sox", raw.string(), "-r", std::to_string(rate), "-c", std::to_string(channels),
                                  "-b", std::to_string(bits), "-e", encoding, path.string()});
  // Removed before the status is checked, so the intermediate file goes whether or not sox
  // succeeded.
  std::error_code ignored;
  std::filesystem::remove(raw, ignored);
  if (status != 0) return std::nullopt;
  return path;
}

std::filesystem::path silero_model_path() { return TALLOWMERE_SILERO_MODEL; }

}  // namespace tallowmere::test
