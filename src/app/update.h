// The two uses of the updater: the launch check, which downloads and
// installs a newer build, and the tray's manual check, which only reports.
#pragma once

#include <expected>
#include <filesystem>
#include <memory>
#include <string>

#include "backend/http.h"
#include "lib/app_config.h"
#include "shell/shell.h"
#include "update/updater.h"

namespace tallowmere::app {

// The program file an install replaces: the AppImage named by $APPIMAGE
// when the program runs from one, else the running executable.
std::filesystem::path installed_program_path();

// The endpoints and public key of the configuration's "updater" section:
// endpoints trimmed, blank ones dropped; a blank key counts as absent.
update::UpdaterSettings updater_config_values(const config::AppConfig& config);

// The updater's options for this process: the settings given to
// set_updater_settings (app setup gives the configuration's; tests their
// own), else the build's; our version, the given HTTP client and the
// installed program.
update::Updater::Options updater_options(std::shared_ptr<backend::HttpClient> http);
void set_updater_settings(update::UpdaterSettings settings, std::filesystem::path install_path = installed_program_path());

// Installs a downloaded package and hands over to it: the program file is
// swapped (only once the signature verifies), then the shell's
// clean-up-before-exit step runs, the new program starts with this
// process's arguments, and this process ends with exit code 0. Returns
// only when the install or the hand-over failed, or when the process
// control does not really end the process (tests).
std::expected<void, std::string> install_and_restart(shell::Shell& shell, const update::Updater& updater,
                                                     const update::AvailableUpdate& update, std::string_view bytes);

// The launch check (logs on target "tallowmere_lib::app"): when an update
// is found, "tallowmere://update-available", then the download and
// install_and_restart. A failure emits "tallowmere://update-error"; an
// install that returns (the process was not ended) emits
// "tallowmere://update-ready"; all with the version text.
void update_check_task(shell::Shell& shell, update::Updater::Options options);

// Starts update_check_task on the runtime when the updater is configured;
// otherwise logs at DEBUG that the launch check is skipped.
void start_launch_update_check(shell::Shell& shell, std::shared_ptr<backend::HttpClient> http);

// The manual check: emits "tallowmere://update-check-result" (and
// "tallowmere://update-available"); never downloads. The error is the
// rejection text.
std::expected<void, std::string> manual_update_check(shell::Shell& shell, update::Updater::Options options);

}  // namespace tallowmere::app
