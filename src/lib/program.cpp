/*
 * Runs the shared start and end of a program. The calls come in order: start_logging,
 * set_up_program, then end_program after the loop and end_process_work last. set_up_program packs
 * the caller's parts into callbacks for setup_hook, which reports whether start-up may go on.
 */
#include "lib/program.h"

#include <utility>

#include "app/client_logs.h"
#include "app/slack_mirror.h"
#include "app/voice_hero.h"
#include "client_logs/session.h"
#include "lib/setup.h"
#include "platform/wall_alarm.h"
#include "util/background.h"
#include "util/log.h"
#include "util/runtime.h"

namespace tallowmere::lib {

namespace {
constexpr std::string_view k_target = "tallowmere_lib";
}  // namespace

void start_logging() {
  log::install(log::Filter::from_environment());
  client_logs::install_client_log_layer();
}

std::expected<void, std::string> set_up_program(shell::Shell& shell, ProgramParts parts) {
  SetupOptions setup;
  setup.make_platform = std::move(parts.make_platform);
  // Mutable because the call moves the captured options out, so this callback is good for one call
  // only.
  setup.make_backend = [backend = std::move(parts.backend)]() mutable {
    return backend::setup_backend(std::move(backend));
  };
  setup.app_setup = [config = std::move(parts.config),
                     screen = std::move(parts.screen)](shell::Shell& shell) -> std::expected<void, std::string> {
    // The screen is asked for when this callback runs, not when it is made; an empty function
    // means no screen is known.
    return app::app_setup(shell, config, screen ? screen() : std::nullopt);
  };
  setup.client_log_dir = client_logs::default_client_log_dir();
  setup.start_client_logs = app::start_client_logs;
  // On an error the clean-up below is not registered.
  if (auto done = setup_hook(shell, std::move(setup)); !done) return done;

  // An update that installs itself ends the process without leaving the
  // loop. It is still an orderly end for the session marker.
  shell.set_clean_up_before_exit([also = std::move(parts.also_before_exit)] {
    log::info(k_target, "cleaning up before exit");
    client_logs::on_exit_event();
    app::stop_slack_mirror();
    if (also) also();
    // Comes after the caller's own clean-up, which therefore still runs with the engines in place.
    app::release_speech_engines();
  });
  return {};
}

void end_process_work() {
  util::begin_process_end();
  // Its tasks hand work to the runtime, which is ended next.
  platform::stop_system_wall_alarms();
  end_async_runtime();
  // Comes after the runtime has ended, so threads that its last tasks leave behind are joined too.
  util::join_threads_left();
}

void end_program(int code) {
  log::info(k_target, "event loop ended; exiting", {{"code", code}});
  app::stop_slack_mirror();
  client_logs::on_exit_event();
}

}  // namespace tallowmere::lib
