/*
 * Keeps the high-accuracy speech model setting and moves the transcriber between the starter model
 * and the larger one. The setting lives in a small JSON file and in a process-wide flag that is
 * loaded from it once. Changing it updates the flag, then the file, and then starts a background
 * job on the registered engine: one job downloads, checks, loads and swaps in the larger model,
 * the other loads the starter model again and deletes the larger file. Both jobs work on the
 * shared TranscriberState, whose swapped_to_high_accuracy says which model is in use.
 */
#include "transcription/high_accuracy.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <mutex>
#include <sstream>
#include <thread>

#include <fmt/format.h>

#include "util/fs.h"
#include "util/json.h"
#include "util/log.h"

namespace tallowmere::transcription {
namespace {

namespace mp = model_provisioning;

constexpr std::string_view k_target = "whisper";
constexpr int k_max_passes = 8;

std::once_flag g_flag_once;
std::atomic<bool> g_enabled{false};

void init_flag() {
  std::call_once(g_flag_once, [] { g_enabled.store(read_stt_settings(stt_local_settings_path()).high_accuracy_enabled); });
}

// The error_code overload does not throw on a file system error, and a file that is already gone
// is no error at all.
void remove_quietly(const std::filesystem::path& path) {
  std::error_code ignored;
  std::filesystem::remove(path, ignored);
}

}  // namespace

std::filesystem::path stt_local_settings_path() {
  // Falls back from the data folder to a private temporary folder, and from there to a folder
  // relative to the working directory, so callers get a path in every case.
  std::filesystem::path folder = fs::data_dir();
  if (folder.empty()) {
    auto temp = fs::private_temp_dir();
    folder = temp ? *temp / "com.tallowmere" : std::filesystem::path("com.tallowmere");
  }
  (void)fs::ensure_dir(folder);
  return folder / "stt_local_settings.json";
}

// Does not report failure: an unreadable file, bad JSON or a value that is not an object gives the
// defaults. Each key is judged alone, so a wrong type under one does not lose the other.
LocalSttSettings read_stt_settings(const std::filesystem::path& path) {
  LocalSttSettings settings;
  auto bytes = fs::read_file(path);
  if (!bytes) return settings;
  auto parsed = json::parse_strict(*bytes);
  if (!parsed || !parsed->is_object()) return settings;
  if (auto it = parsed->find("high_accuracy_enabled"); it != parsed->end() && it->is_boolean()) {
    settings.high_accuracy_enabled = it->get<bool>();
  }
  if (auto it = parsed->find("high_accuracy_sha256"); it != parsed->end() && it->is_string()) {
    settings.high_accuracy_sha256 = mp::digest_from_etag(it->get<std::string>());
  }
  return settings;
}

// Writes the object anew from these two keys, so anything else in the old file is dropped. To
// change one setting, read the file first and pass the other value back in.
void write_stt_settings(const std::filesystem::path& path, const LocalSttSettings& settings) {
  json::OrderedJson object = json::OrderedJson::object();
  object["high_accuracy_enabled"] = settings.high_accuracy_enabled;
  if (settings.high_accuracy_sha256) object["high_accuracy_sha256"] = *settings.high_accuracy_sha256;
  // Renamed over the old file, never deleted first: a crash in between
  // would otherwise lose the setting. A failure is not reported; the
  // setting holds for this run all the same.
  (void)fs::atomic_write(path, json::dump(object), 0600);
}

bool high_accuracy_enabled() {
  init_flag();
  return g_enabled.load();
}

void set_high_accuracy_enabled(bool enabled) {
  // The file has to be read before the store; otherwise the first later call of
  // high_accuracy_enabled would run the initialisation and overwrite the new value with the old
  // one from disk.
  init_flag();
  g_enabled.store(enabled);
}

void upgrade_to_high_accuracy_model(const std::shared_ptr<TranscriberState>& state, std::stop_token stop) {
  if (!state->high_accuracy_path) return;
  {
    // The lock covers only the test and set of the flag, not the download, so a second caller
    // returns at once instead of waiting.
    std::lock_guard lock(state->upgrade_mutex);
    if (state->upgrade_in_progress) return;
    state->upgrade_in_progress = true;
  }
  const auto path = *state->high_accuracy_path;
  const auto file_name = path.filename().string();
  int passes = 0;
  while (true) {
    if (stop.stop_requested() || !high_accuracy_enabled() || state->swapped_to_high_accuracy.load()) break;
    // Read again on each pass, so a digest stored in the meantime applies from the next pass on.
    const auto pinned = read_stt_settings(stt_local_settings_path()).high_accuracy_sha256;
    if (mp::file_at_least(path, state->high_accuracy_min_bytes)) {
      // A pinned digest is checked before every load, so a file replaced on
      // disk is never loaded unverified.
      std::expected<WhisperContext, std::string> context = std::unexpected(std::string());
      if (pinned) {
        auto digest = mp::file_sha256(path);
        if (!digest) {
          context = std::unexpected(digest.error().to_string());
        } else if (*digest != *pinned) {
          context = std::unexpected(fmt::format("model file digest {} does not match the pinned {}", *digest, *pinned));
        }
      }
      // A digest mismatch already stands in context at this point; the load is then skipped and
      // the mismatch is handled below like a failed load.
      if (!pinned || context.error().empty()) context = load_whisper_context(path);
      if (context) {
        // Loading takes time and the setting may have been turned off meanwhile; the new context
        // is then dropped without a swap.
        if (high_accuracy_enabled()) {
          state->replace_context(std::move(*context));
          state->swapped_to_high_accuracy.store(true);
          log::info(k_target, fmt::format("hot-swapped to the high-accuracy model ({})", file_name));
          warm_loaded_model(*state, stop);
        }
        break;
      }
      log::error(k_target, "high-accuracy model load failed — deleting the file", {{"error", context.error()}});
      // Without the deletion the next pass would find the same file large enough and fail on it
      // again; with it gone, that pass downloads.
      remove_quietly(path);
    } else {
      // Works on a copy, so this job's stop token does not end up in the shared download options.
      auto options = state->download;
      options.stop = stop;
      auto pass = mp::resumable_download_pass(path, state->high_accuracy_url, state->high_accuracy_min_bytes, pinned,
                                              options);
      if (!pass) {
        log::warn(k_target, "high-accuracy model download attempt failed (partial kept for resume)",
                  {{"error", pass.error().to_string()}, {"attempt", passes}});
      }
    }
    ++passes;
    if (passes > k_max_passes) {
      log::error(k_target, fmt::format("high-accuracy model upgrade gave up after {} attempts — staying on base.en", passes));
      break;
    }
    // The wait doubles from 30 seconds: 30, 60, 120, 240, 480, then 960 cut to 600. Capping the
    // exponent at 5 keeps the shift small whatever the pass count.
    const auto wait = std::min<std::chrono::seconds>(std::chrono::seconds(30) * (1 << std::min(passes - 1, 5)),
                                                    std::chrono::seconds(600));
    // A default-made token can never be stopped, so there is nothing to look for between slices
    // and one long sleep will do.
    if (!stop.stop_possible()) {
      state->clock->sleep_for(wait);
      continue;
    }
    // In slices, so that an engine going away does not wait out a back-off.
    for (auto left = std::chrono::milliseconds(wait); left.count() > 0 && !stop.stop_requested();) {
      const auto slice = std::min<std::chrono::milliseconds>(left, std::chrono::seconds(1));
      state->clock->sleep_for(slice);
      left -= slice;
    }
  }
  // Each way out of the loop is a break so that it passes here; a return inside the loop would
  // leave the flag set and turn away later upgrades.
  std::lock_guard lock(state->upgrade_mutex);
  state->upgrade_in_progress = false;
}

void reload_base_model(const std::shared_ptr<TranscriberState>& state) {
  if (state->swapped_to_high_accuracy.load()) {
    // The starter model is loaded before anything is given up. If that fails, the early return
    // keeps both the context in use and the larger file.
    auto context = load_whisper_context(state->base_model_path);
    if (!context) {
      log::error(k_target, "base model reload failed — keeping the loaded context", {{"error", context.error()}});
      return;
    }
    state->replace_context(std::move(*context));
    state->swapped_to_high_accuracy.store(false);
    log::info(k_target, fmt::format("reverted to the starter model ({})", mp::k_base_model_file));
    warm_loaded_model(*state);
  }
  // Also reached when no swap took place, to clear away a finished file or a partial download.
  if (state->high_accuracy_path) {
    remove_quietly(*state->high_accuracy_path);
    remove_quietly(mp::partial_download_path(*state->high_accuracy_path));
  }
}

bool get_stt_high_accuracy() { return high_accuracy_enabled(); }

void set_stt_high_accuracy(bool enabled, const EngineConfig& config) {
  set_high_accuracy_enabled(enabled);
  const auto path = stt_local_settings_path();
  // Read before writing so that the pinned digest survives the change of the flag.
  auto settings = read_stt_settings(path);
  settings.high_accuracy_enabled = enabled;
  write_stt_settings(path, settings);
  (void)transcription_engine(config);
  auto engine = registered_transcriber();
  // Without an engine the setting is still saved; only the model change is left out.
  if (!engine) return;
  auto state = engine->state();
  // The lambdas hold the shared pointer, so the state outlives the engine if the job does. Only
  // the upgrade looks at the stop token.
  const bool started = enabled ? engine->run_in_background([state](std::stop_token stop) {
    upgrade_to_high_accuracy_model(state, std::move(stop));
  })
                               : engine->run_in_background([state](std::stop_token) { reload_base_model(state); });
  if (!started) log::warn(k_target, "high-accuracy worker could not be started");
}

}  // namespace tallowmere::transcription
