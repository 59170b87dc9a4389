#include "app/app_setup.h"

#include <algorithm>
#include <cmath>

#include "app/app_state.h"
#include "app/deep_link.h"
#include "app/hotkey_routing.h"
#include "app/sign_in.h"
#include "app/slack_mirror.h"
#include "app/update.h"
#include "app/voice_hero.h"
#include "app/wake_probe.h"
#include "backend/mod.h"
#include "contacts/resolver.h"
#include "reminders/reminders.h"
#include "ipc/dispatcher.h"
#include "util/fs.h"
#include "app/wearable_turn.h"
#include "app/windows.h"
#include "ipc/events.h"
#include "util/log.h"

namespace tallowmere::app {

namespace {

constexpr std::string_view k_target = "tallowmere_lib::app";

}  // namespace

shell::Size fitted_main_window_size(const MonitorInfo& monitor) {
  const double scale = monitor.scale > 0 ? monitor.scale : 1.0;
  const double logical_width = monitor.width / scale;
  const double logical_height = monitor.height / scale;
  const auto width = static_cast<std::int32_t>(std::floor(logical_width * 0.92));
  const auto height = static_cast<std::int32_t>(std::floor(logical_height * 0.92));
  return {std::max(std::min(width, 1280), 720), std::max(std::min(height, 1040), 520)};
}

void fit_main_window_to_screen(shell::Shell& shell, const std::optional<MonitorInfo>& monitor) {
  if (!monitor || !shell.window_state(shell::k_main_window)) return;
  const auto size = fitted_main_window_size(*monitor);
  if (auto resized = shell.set_window_size(shell::k_main_window, size); !resized) {
    log::warn(k_target, "fit_main_window_to_screen: set_size failed", {{"error", resized.error()}});
    return;
  }
  // Centred on the work area, in the logical pixels windows are placed in.
  const double scale = monitor->scale > 0 ? monitor->scale : 1.0;
  const shell::Position origin{
      static_cast<std::int32_t>(std::lround(monitor->x / scale + (monitor->width / scale - size.width) / 2.0)),
      static_cast<std::int32_t>(std::lround(monitor->y / scale + (monitor->height / scale - size.height) / 2.0))};
  if (auto moved = shell.set_window_position(shell::k_main_window, origin); !moved) {
    log::warn(k_target, "fit_main_window_to_screen: center failed", {{"error", moved.error()}});
  }
}

namespace {

// Reminders notify through the shell and are handled on the runtime; the
// shell's lifetime guards notifications that outlive it at exit.
void start_reminders(shell::Shell& shell, AppState& state) {
  std::weak_ptr<void> alive = shell.lifetime();
  shell::Shell* target = &shell;
  state.reminders->connect(
      [alive, target](std::string_view title, std::string_view body) -> std::expected<void, std::string> {
        auto lock = alive.lock();
        if (!lock) return std::unexpected("the shell is gone");
        return target->notify(title, body);
      },
      [](std::function<void()> task) { ipc::async_runtime().spawn(std::move(task)); });
  state.reminders->restore();
}

}  // namespace

std::expected<void, std::string> app_setup(shell::Shell& shell, const config::AppConfig& config,
                                           const std::optional<MonitorInfo>& monitor) {
  auto state = shell.app_state();
  if (!state) return std::unexpected("app setup: AppState is not registered");

  // 1. The main window at a size that suits the screen.
  fit_main_window_to_screen(shell, monitor);

  // 2. The HUD overlay gets the shell's `hud` window, before any HUD state
  // can be applied.
  if (state->overlay_backend) state->overlay_backend->init(shell.hud_overlay_window());

  // 3. The contacts database; a failure leaves the contact book empty, it
  // never stops start-up.
  contacts::init_contact_resolver(fs::app_dir(), state->backend_client,
                                  [](std::function<void()> task) { ipc::async_runtime().spawn(std::move(task)); });

  // 4. and 5. The persisted key bindings and the keyboard hook; failing to
  // start the hook aborts start-up.
  if (auto hotkeys = start_hotkeys(shell, *state); !hotkeys) return hotkeys;

  // 6. The wearable voice-turn pipeline, then a connection to the paired
  // wearable, if any.
  start_wearable(shell, *state);

  // 7. The tray icon; failing to create it aborts start-up.
  shell::Shell* target = &shell;
  if (auto tray = shell.create_tray("main-tray", "Kelu",
                                    [target](shell::Position click) {
                                      tray_popup().on_icon_click(*target, click.x, click.y);
                                    });
      !tray) {
    return std::unexpected(tray.error());
  }

  // 8. The tray popup's blur handler sits in on_window_event.
  // 9. Deep links; a sign-in return completes the waiting sign-in.
  set_auth_callback_starter(&start_oauth_callback_task);
  shell.listen(ipc::events::k_new_deep_link,
               [target](std::string_view payload) { on_deep_link(*target, payload); });

  // 10. The launch update check, with the configuration's updater settings
  // (the tray's manual check uses them too).
  set_updater_settings(updater_config_values(config));
  start_launch_update_check(shell, state->backend_client ? state->backend_client->http : nullptr);

  // 11. Both speech engines load in the background now, so that neither the
  // first turn nor a first model download waits for a key press.
  auto engines = speech_engines();
  engines.transcriber->start_warm_up();
  engines.detector->ensure_loaded();

  // 12. to 14. Slack mirror, reminders, wake probe.
  start_slack_mirror(shell);
  start_reminders(shell, *state);
  trigger_wake_probe(shell, true);
  return {};
}

}  // namespace tallowmere::app
