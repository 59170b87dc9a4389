// The optional high-accuracy model: the local setting that enables it, the
// upgrade loop (resumable verified download, hot swap into the running
// engine, back-off) and the revert to the base model.
#pragma once

#include <filesystem>
#include <memory>
#include <optional>
#include <string>

#include "transcription/local_transcriber.h"

namespace tallowmere::transcription {

// "stt_local_settings.json": {"high_accuracy_enabled": bool}. A pinned
// digest may be added by hand as "high_accuracy_sha256" (64 hex digits):
// then only a model file with that SHA-256 is ever loaded.
struct LocalSttSettings {
  bool high_accuracy_enabled = false;
  std::optional<std::string> high_accuracy_sha256;
};

// <data folder>/stt_local_settings.json (com.tallowmere under the roaming
// folder; the private temporary folder when that cannot be resolved). The
// folder is created here; a failure is ignored.
std::filesystem::path stt_local_settings_path();
// Missing, unreadable or invalid files read as the defaults.
LocalSttSettings read_stt_settings(const std::filesystem::path& path);
// Writes the flag (keeping a pinned digest) through a random temporary
// sibling and a rename; failures are not reported.
void write_stt_settings(const std::filesystem::path& path, const LocalSttSettings& settings);

// The process-wide flag, read from the settings file on first use.
bool high_accuracy_enabled();
void set_high_accuracy_enabled(bool enabled);

// The upgrade loop; runs on the calling thread until it ends. One loop at a
// time: a second caller returns at once.
void upgrade_to_high_accuracy_model(const std::shared_ptr<TranscriberState>& state, std::stop_token stop = {});
// Swaps the base model back in and deletes the high-accuracy file and its
// partial; keeps everything when the base model cannot be loaded.
void reload_base_model(const std::shared_ptr<TranscriberState>& state);

// The two commands' bodies.
bool get_stt_high_accuracy();
void set_stt_high_accuracy(bool enabled, const EngineConfig& config);

}  // namespace tallowmere::transcription
