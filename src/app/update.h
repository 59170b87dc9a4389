// The two uses of the updater: the launch check, which downloads and
// installs a newer build, and the tray's manual check, which only reports.
#pragma once

#include <expected>
#include <filesystem>
#include <memory>
#include <string>

#include "backend/http.h"
#include "shell/shell.h"
#include "update/updater.h"

namespace tallowmere::app {

// The program file an install replaces: the AppImage named by $APPIMAGE
// when the program runs from one, else the running executable.
std::filesystem::path installed_program_path();

// The updater's options for this process: the build's endpoints and key,
// our version, the given HTTP client and the installed program. Tests
// replace the settings part with set_updater_settings.
update::Updater::Options updater_options(std::shared_ptr<backend::HttpClient> http);
void set_updater_settings(update::UpdaterSettings settings, std::filesystem::path install_path);

// The launch check (logs on target "tallowmere_lib::app"): when an update
// is found, "tallowmere://update-available", then after download and
// install exactly one of "tallowmere://update-ready" or
// "tallowmere://update-error", all with the version text.
void update_check_task(shell::Shell& shell, update::Updater::Options options);

// Starts update_check_task on the runtime when the updater is configured;
// otherwise logs at DEBUG that the launch check is skipped.
void start_launch_update_check(shell::Shell& shell, std::shared_ptr<backend::HttpClient> http);

// The manual check: emits "tallowmere://update-check-result" (and
// "tallowmere://update-available"); never downloads. The error is the
// rejection text.
std::expected<void, std::string> manual_update_check(shell::Shell& shell, update::Updater::Options options);

}  // namespace tallowmere::app
