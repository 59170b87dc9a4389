// The start-up and the exit that the desktop program and the headless
// program share, so that what one runs the other runs too: the logging
// pipeline with its client-log layer, the setup step (platform objects, the
// service side, AppState, application setup, the speech engines), client
// logs (the queue, the session marker, crash reports and the uploader) and
// the orderly exit. Only the shell and what the caller passes in differ:
// the platform objects, how secrets are sealed, the endpoints and the
// screen.
#pragma once

#include <expected>
#include <functional>
#include <optional>
#include <string>

#include "app/app_state.h"
#include "app/app_setup.h"
#include "backend/setup.h"
#include "lib/app_config.h"
#include "shell/shell.h"

namespace tallowmere::lib {

// Logging with the filter of the environment, and the layer that turns
// ERROR events into client-log events once the queue exists.
void start_logging();

struct ProgramParts {
  config::AppConfig config;
  // Builds the platform objects (the machine's, or simulated ones).
  std::function<app::PlatformObjects()> make_platform;
  // The service side: endpoints, extra trust, where and how secrets are kept.
  backend::BackendSetupOptions backend;
  // The screen the main window is fitted to, asked once the windows exist.
  std::function<std::optional<app::MonitorInfo>()> screen;
  // Runs at the clean-up before an exit that skips the end of the loop (an
  // update that restarts the program), after the shared clean-up. May be
  // empty.
  std::function<void()> also_before_exit;
};

// Runs the setup step with every shared part, then starts client logs and
// registers the clean-up before an exit that skips the end of the loop. Its
// error aborts start-up.
std::expected<void, std::string> set_up_program(shell::Shell& shell, ProgramParts parts);

// The orderly end once the loop has returned `code`: the session marker
// records a clean end and the client-log queue is saved for the next run.
void end_program(int code);

// The last step of either program, once its loop has ended and what it
// owns has been let go: the machine's alarms stop, and the runtime ends its
// work (see end_async_runtime) so that no thread outlives main, then the
// threads left for the end are joined. Idempotent, but the last part runs
// each time.
void end_process_work();

}  // namespace tallowmere::lib
