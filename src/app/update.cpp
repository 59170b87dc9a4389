/*
 * Looks for a newer build, then either installs it and hands the process over or just reports what
 * it found. updater_options() snapshots the settings kept under one mutex, or takes the build's
 * own when none were set, so they must be stored before it runs. start_launch_update_check()
 * passes the options to update_check_task() on the runtime, which checks, downloads and calls
 * install_and_restart(); manual_update_check() stops after the check. The windows learn of the
 * outcome through events, while error texts go to the log or back to the caller.
 */
#include "app/update.h"

#include <cstdlib>
#include <mutex>
#include <optional>
#include <system_error>

#include "build_endpoints.h"
#include "ipc/dispatcher.h"
#include "ipc/events.h"
#include "platform/process.h"
#include "util/json.h"
#include "util/log.h"
#include "util/text.h"

namespace tallowmere::app {

namespace {

namespace stdfs = std::filesystem;

constexpr std::string_view k_target = "tallowmere_lib::app";

std::mutex g_settings_mutex;
// Settings and install path sit in one value, so that a reader under the mutex never pairs new
// settings with an old path. Empty means that set_updater_settings() has not been called yet.
std::optional<std::pair<update::UpdaterSettings, stdfs::path>> g_settings;

// The manual check's emits go straight to the shell; a failure is ignored.
void emit_quietly(shell::Shell& shell, std::string_view name, std::string_view text) {
  (void)ipc::emit_event(shell, name, json::Json(std::string(text)));
}

}  // namespace

stdfs::path installed_program_path() {
  // Inside an AppImage the running executable lies in a temporary read-only mount, so
  // /proc/self/exe would name a file that cannot be replaced; the variable names the image file
  // itself. An empty value is treated like an unset one.
  if (const char* image = std::getenv("APPIMAGE"); image && *image) return image;
  std::error_code ec;
  auto self = stdfs::read_symlink("/proc/self/exe", ec);
  // The error_code overload does not throw; a link that cannot be read gives an empty path.
  return ec ? stdfs::path{} : self;
}

void set_updater_settings(update::UpdaterSettings settings, stdfs::path install_path) {
  std::lock_guard lock(g_settings_mutex);
  g_settings.emplace(std::move(settings), std::move(install_path));
}

update::UpdaterSettings updater_config_values(const config::AppConfig& config) {
  update::UpdaterSettings settings;
  for (const auto& endpoint : config.updater.endpoints) {
    if (auto trimmed = trim_white_space(endpoint); !trimmed.empty()) settings.endpoints.emplace_back(trimmed);
  }
  if (auto key = trim_white_space(config.updater.pubkey); !key.empty()) settings.pubkey = std::string(key);
  return settings;
}

update::Updater::Options updater_options(std::shared_ptr<backend::HttpClient> http) {
  update::Updater::Options options;
  {
    std::lock_guard lock(g_settings_mutex);
    if (g_settings) {
      options.settings = g_settings->first;
      options.install_path = g_settings->second;
    } else {
      options.settings = update::updater_settings(build::k_updater_endpoint, build::k_updater_pubkey);
      options.install_path = installed_program_path();
    }
  }
  options.current_version = std::string(build::k_app_version);
  options.http = std::move(http);
  return options;
}

void update_check_task(shell::Shell& shell, update::Updater::Options options) {
  auto updater = update::Updater::build(std::move(options));
  if (!updater) {
    log::warn(k_target, "updater unavailable", {{"error", updater.error()}});
    return;
  }
  // Two layers: the outer result holds an error when the check failed, the inner one is empty when
  // the check worked but found nothing newer. Hence the double dereference further down.
  auto found = updater->check();
  if (!found) {
    log::warn(k_target, "update check failed", {{"error", found.error()}});
    return;
  }
  if (!*found) {
    log::debug(k_target, "no update available");
    return;
  }
  const update::AvailableUpdate& update = **found;
  log::info(k_target, "update available — downloading", {{"version", update.version}});
  ipc::emit_to_all(shell, ipc::events::k_update_available, json::Json(update.version));

  // No progress is reported while the package downloads.
  auto bytes = updater->download(update);
  // A failed download is turned into the same result type as a failed install, so that both take
  // the single error path below. The event there carries just the version; the reason goes to the
  // log.
  auto installed = bytes ? install_and_restart(shell, *updater, update, *bytes)
                         : std::expected<void, std::string>(std::unexpected(bytes.error()));
  if (!installed) {
    log::warn(k_target, "update download/install failed", {{"error", installed.error()}});
    ipc::emit_to_all(shell, ipc::events::k_update_error, json::Json(update.version));
    return;
  }
  log::info(k_target, "update downloaded — will apply on restart", {{"version", update.version}});
  ipc::emit_to_all(shell, ipc::events::k_update_ready, json::Json(update.version));
}

std::expected<void, std::string> install_and_restart(shell::Shell& shell, const update::Updater& updater,
                                                     const update::AvailableUpdate& update, std::string_view bytes) {
  auto control = platform::process_control();
  // Read before anything changes, so that a failure here leaves the
  // program as it was.
  auto args = control->arguments();
  // The "restart: " prefix marks failures of the hand-over; errors of the install itself are
  // passed on unchanged.
  if (!args) return std::unexpected("restart: " + args.error().to_string());
  if (auto installed = updater.install(update, bytes); !installed) return installed;

  // The new program must find the single-instance lock free and the
  // session ended cleanly: an update is an orderly end.
  log::info(k_target, "update installed — restarting", {{"version", update.version}});
  shell.clean_up_before_exit();
  const stdfs::path& program = updater.install_path();
  if (auto started = control->start(program, *args); !started) {
    return std::unexpected("restart: " + started.error().to_string());
  }
  control->exit_now(0);
  return {};
}

void start_launch_update_check(shell::Shell& shell, std::shared_ptr<backend::HttpClient> http) {
  auto options = updater_options(std::move(http));
  if (!update::updater_configured(options.settings) || !options.http) {
    log::debug(k_target, "updater not configured for this build — skipping launch check");
    return;
  }
  // The shell is captured by reference and must outlive the task. The lambda is mutable because
  // the options are moved on into the task, which makes it good for one call.
  ipc::async_runtime().spawn([&shell, options = std::move(options)]() mutable {
    update_check_task(shell, std::move(options));
  });
}

std::expected<void, std::string> manual_update_check(shell::Shell& shell, update::Updater::Options options) {
  if (!update::updater_configured(options.settings)) {
    emit_quietly(shell, ipc::events::k_update_check_result, "not-configured");
    return {};
  }
  auto updater = update::Updater::build(std::move(options));
  if (!updater) return std::unexpected(updater.error());
  auto found = updater->check();
  if (!found) {
    emit_quietly(shell, ipc::events::k_update_check_result, "error");
    return std::unexpected(found.error());
  }
  if (!*found) {
    emit_quietly(shell, ipc::events::k_update_check_result, "up-to-date");
    return {};
  }
  // The version goes out before the verdict, so a listener that hears "available" has already been
  // sent the version.
  emit_quietly(shell, ipc::events::k_update_available, (*found)->version);
  emit_quietly(shell, ipc::events::k_update_check_result, "available");
  return {};
}

}  // namespace tallowmere::app
