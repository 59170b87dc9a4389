#include "lib/run.h"
#include "lib/test_endpoints.h"

#include "lib/program.h"

#include <cstdio>
#include <cstdlib>
#include <exception>
#include <filesystem>
#include <optional>
#include <span>
#include <string_view>

#include <pthread.h>
#include <unistd.h>

#include "app/deep_link.h"
#include "app/voice_hero.h"
#include "backend/config.h"
#include "backend/feedback.h"
#include "lib/dev_service.h"
#include "shell/headless/driver.h"
#include "util/fs.h"
#include "util/log.h"

namespace tallowmere {

namespace {

constexpr std::string_view k_target = "tallowmere_lib";
constexpr std::size_t k_config_stack = 8 * 1024 * 1024;

// Test runs only: makes building the configuration fail, to check the
// start-up's exit status without a display.
constexpr const char* k_fail_config_variable = "TALLOWMERE_TEST_FAIL_CONFIG";

struct ConfigJob {
  std::optional<config::AppConfig> config;
  std::string failure;
};

void* build_config_thread(void* data) {
  auto* job = static_cast<ConfigJob*>(data);
  try {
    const char* fail = std::getenv(k_fail_config_variable);
    if (fail && *fail) throw std::runtime_error("configuration construction failed on request");
    job->config = config::build_app_config();
  } catch (const std::exception& e) {
    job->failure = e.what();
  } catch (...) {
    job->failure = "unknown error";
  }
  return nullptr;
}

constexpr std::string_view k_usage =
    "usage: tallowmere [URL]\n"
    "       tallowmere --headless [--endpoints FILE]\n"
    "       tallowmere --help | --version\n"
    "\n"
    "The desktop companion of the Kelu assistant. It runs in the notification\n"
    "area; a second launch brings the running window forward and hands it URL\n"
    "(a tallowmere:// link such as the sign-in callback).\n"
    "\n"
    "  --headless   run the command dispatcher on JSON lines, without a display\n"
    "  --help       print this text and exit\n"
    "  --version    print the version and exit\n"
    "\n"
    "Environment:\n"
    "  TALLOWMERE_LOG             log filter, e.g. \"info,chat=debug\"\n"
    "  NO_COLOR                   log without colours\n"
    "  TALLOWMERE_DEV_SERVICE_CA  development builds only: the certificate\n"
    "                             authority of the local development service\n"
    "                             (scripts/run sets it)\n";

// --help and --version answer on the terminal and end the process before
// anything else starts: no window, no single-instance hand-over.
std::optional<int> answer_information_option(int argc, char** argv) {
  if (argc != 2) return std::nullopt;
  const std::string_view option = argv[1];
  if (option == "--help" || option == "-h") {
    std::fwrite(k_usage.data(), 1, k_usage.size(), stdout);
    return 0;
  }
  if (option == "--version" || option == "-V") {
    std::printf("tallowmere %s\n", backend::app_version().c_str());
    return 0;
  }
  return std::nullopt;
}

}  // namespace

[[noreturn]] void abort_start_up(const std::string& message) {
  std::fflush(stdout);
  std::fprintf(stderr, "tallowmere: %s\n", message.c_str());
  std::fflush(stderr);
  std::_Exit(101);
}

config::AppConfig build_config_on_large_stack() {
  ConfigJob job;
  pthread_attr_t attr;
  pthread_attr_init(&attr);
  pthread_attr_setstacksize(&attr, k_config_stack);
  pthread_t thread;
  int rc = pthread_create(&thread, &attr, build_config_thread, &job);
  pthread_attr_destroy(&attr);
  if (rc != 0) abort_start_up("failed to spawn the configuration thread with an 8 MiB stack");
  pthread_join(thread, nullptr);
  if (!job.config) abort_start_up("the generated configuration panicked during creation: " + job.failure);
  return std::move(*job.config);
}

int run(int argc, char** argv) {
  // `tallowmere --headless [...]`: the JSON-lines driver, no display.
  if (argc >= 2 && std::string_view(argv[1]) == "--headless") {
    const int code = shell::headless::run_driver(std::span<char*>(argv + 2, static_cast<std::size_t>(argc - 2)));
    app::release_speech_engines();
    // The engines' threads go with them.
    lib::end_process_work();
    return code;
  }
  if (auto answered = answer_information_option(argc, argv)) return *answered;

  // 1. and 2. Logging: the filter of the environment variable when it parses
  // whole, else the default; ERROR events also become client-log events once
  // the queue exists.
  lib::start_logging();

  StartUp startup;
  startup.args.assign(argv, argv + argc);
  auto test_endpoints = test_endpoints_from([](const char* name) { return std::getenv(name); });
  if (!test_endpoints) {
    std::fprintf(stderr, "tallowmere: %s\n", test_endpoints.error().c_str());
    return 2;
  }
  startup.test_endpoints = std::move(*test_endpoints);
  if (!startup.test_endpoints) {
    auto ca = dev_service_ca_from([](const char* name) { return std::getenv(name); }, backend::resolve_backend_config());
    if (!ca) {
      std::fprintf(stderr, "tallowmere: %s\n", ca.error().c_str());
      return 2;
    }
    startup.dev_service_ca = std::move(*ca);
  }
  startup.deep_link_schemes = app::deep_link_schemes(startup.test_endpoints
                                                         ? startup.test_endpoints->config.oauth_redirect_uri
                                                         : backend::resolve_backend_config().oauth_redirect_uri);

  // One instance per user: a later launch hands its arguments over and ends
  // here, before any display is needed.
  if (auto dir = fs::private_temp_dir()) {
    std::error_code ec;
    platform::Launch self{startup.args, std::filesystem::current_path(ec).string()};
    auto acquired = platform::SingleInstance::acquire(*dir, "ai.tallowmere.app", self);
    if (!acquired) {
      log::warn(k_target, "single instance unavailable; running without it", {{"error", acquired.error()}});
    } else if (std::holds_alternative<platform::SingleInstance::HandedOff>(*acquired)) {
      log::info(k_target, "handed the launch to the running instance");
      return 0;
    } else {
      startup.instance = std::move(std::get<std::unique_ptr<platform::SingleInstance>>(*acquired));
    }
  } else {
    log::warn(k_target, "single instance unavailable; running without it", {{"error", dir.error()}});
  }

  // 4. The configuration, on a thread with a large stack.
  startup.config = build_config_on_large_stack();

  // 5. and 6. The shell, its windows, the setup step and the event loop.
  const int code = run_desktop_shell(std::move(startup));
  app::release_speech_engines();
  lib::end_process_work();
  return code;
}

}  // namespace tallowmere
