#pragma once

#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "backend/config.h"
#include "lib/app_config.h"
#include "platform/single_instance.h"

namespace tallowmere {

// The process entry's only call. Returns the exit status.
int run(int argc, char** argv);

// What start-up hands the desktop shell once logging, the single-instance
// lock and the configuration are in place.
struct StartUp {
  std::vector<std::string> args;             // argv, program path first
  config::AppConfig config;
  std::vector<std::string> deep_link_schemes;  // "tallowmere" (+ "tallowmere-dev")
  std::unique_ptr<platform::SingleInstance> instance;  // null when the lock could not be used
  // Test runs only: the fake services to use instead of the build's.
  std::optional<backend::EndpointsFile> test_endpoints;
  // Development builds only: the development service's certificate
  // authority, trusted besides the system store.
  std::optional<std::filesystem::path> dev_service_ca;
};


// Builds and runs the desktop shell; returns the exit status. Defined by the
// shell that is linked into the program (src/shell/gtk), so that the core
// library stays free of any display code.
int run_desktop_shell(StartUp startup);

// Exits at once with status 101 after writing `message` to standard error:
// the end of a start-up that cannot go on.
[[noreturn]] void abort_start_up(const std::string& message);

// Builds the configuration on a thread with an 8 MiB stack and waits for it.
// A failure while building it ends the process with status 101.
config::AppConfig build_config_on_large_stack();

}  // namespace tallowmere
