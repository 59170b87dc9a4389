// The desktop program's start-up on GTK: the shell, its windows, the setup
// step, the event loop, and what happens at exit.
#include <atomic>
#include <cstdio>
#include <cstring>
#include <csignal>
#include <memory>
#include <mutex>
#include <optional>

#include <glib-unix.h>
#include <gtk/gtk.h>

#include "app/app_setup.h"
#include "app/deep_link.h"
#include "app/windows.h"
#include "backend/config.h"
#include "backend/setup.h"
#include "client_logs/session.h"
#include "app/client_logs.h"
#include "lib/assets.h"
#include "lib/run.h"
#include "lib/program.h"
#include "platform/file_picker.h"
#include "platform/launcher.h"
#include "platform/secret.h"
#include "platform/linux/audio_pulse.h"
#include "platform/linux/ble_bluez.h"
#include "platform/linux/contacts_eds.h"
#include "platform/linux/hotkey_x11.h"
#include "platform/linux/text_linux.h"
#include "platform/sim/sim.h"
#include "platform/url_scheme.h"
#include "shell/gtk/clipboard_gtk.h"
#include "shell/gtk/file_picker_gtk.h"
#include "shell/gtk/gtk_shell.h"
#include "shell/gtk/test_control.h"
#include "util/fs.h"
#include "util/json.h"
#include "util/log.h"

namespace tallowmere {

namespace {

constexpr std::string_view k_target = "tallowmere_lib";

backend::BackendSetupOptions normal_backend_options(std::optional<std::filesystem::path> dev_service_ca) {
  backend::BackendSetupOptions service;
  service.config = backend::resolve_backend_config();
  service.extra_ca_file = std::move(dev_service_ca);
  return service;
}

constexpr const char* k_test_seal_key_variable = "TALLOWMERE_TEST_SEAL_KEY";

std::optional<std::string> test_seal_key_from_environment() {
  const char* hex = std::getenv(k_test_seal_key_variable);
  if (hex == nullptr || std::strlen(hex) != 64) return std::nullopt;
  std::string key;
  for (std::size_t i = 0; i < 64; i += 2) {
    unsigned value = 0;
    if (std::sscanf(hex + i, "%2x", &value) != 1) return std::nullopt;
    key.push_back(static_cast<char>(value));
  }
  return key;
}

// A test run against fake services: their endpoints and test authority, and
// a session of its own. Its secrets are sealed with a key that lives only in
// this process and kept in the private runtime folder, so the user's real
// secrets.bin is never read (its tokens can never reach the test's services)
// and never overwritten.
backend::BackendSetupOptions test_backend_options(const backend::EndpointsFile& endpoints) {
  backend::BackendSetupOptions service;
  service.config = endpoints.config;
  service.extra_ca_file = endpoints.extra_ca_file;
  backend::SecretFile::Options file;
  // A test that restarts the program hands both runs one key (64 hex
  // digits), so the second finds the session the first signed in.
  std::shared_ptr<platform::sim::SimDataProtector> protector;
  if (auto key = test_seal_key_from_environment()) {
    protector = std::make_shared<platform::sim::SimDataProtector>(std::move(*key));
  } else {
    protector = std::make_shared<platform::sim::SimDataProtector>();
  }
  file.protector = std::move(protector);
  file.legacy = platform::linux_legacy_credentials();
  file.path = []() -> std::expected<std::filesystem::path, std::string> {
    auto dir = fs::private_temp_dir();
    if (!dir) return std::unexpected(dir.error());
    return *dir / "test-run-secrets.bin";
  };
  service.secret_file = std::make_shared<backend::SecretFile>(std::move(file));
  // Nor is a plain token file of an older version adopted from the data folder.
  service.legacy_token_file = std::filesystem::path();
  return service;
}

// The single-instance lock, released either at the end of the loop or by
// the clean-up before an update's restart, whichever comes first.
struct InstanceHolder {
  std::mutex mutex;
  std::unique_ptr<platform::SingleInstance> instance;

  void release() {
    std::lock_guard lock(mutex);
    instance.reset();
  }
};

}  // namespace

int run_desktop_shell(StartUp startup) {
  if (!gtk_init_check(nullptr, nullptr)) {
    log::error(k_target, "cannot open the display");
    std::fputs("tallowmere: cannot open the display (is DISPLAY set?)\n", stderr);
    return 1;
  }

  // The main window is made at the size setup fits it to, not resized to
  // it once shown: a resize while the web process starts had the window's
  // first frames drawn twice over and the first page's resources wait
  // behind them on this thread (~100 ms on the way to ready).
  if (auto monitor = shell::gtk::primary_monitor()) {
    for (auto& window : startup.config.windows) {
      if (window.label != shell::k_main_window) continue;
      const auto fitted = app::fitted_main_window_size(*monitor);
      window.size = {fitted.width, fitted.height};
    }
  }

  shell::gtk::GtkShell::Options options;
  options.config = startup.config;
  options.test_mode = std::getenv(shell::gtk::TestControl::k_variable) != nullptr;
  options.open_external = [](const std::string& url) {
    if (auto opened = platform::launcher()->open(url); !opened) {
      log::warn(k_target, "open link failed", {{"error", opened.error().detail}});
    }
  };
  auto created = shell::gtk::GtkShell::create(std::move(options));
  if (!created) abort_start_up("error while building Tallowmere: " + created.error());
  auto& shell = **created;

  shell.set_window_event_handler(
      [&shell](std::string_view label, app::WindowEvent event) { return app::on_window_event(shell, label, event); });

  // A quit from the session ends the loop like the tray's quit does, so the
  // exit work still runs.
  auto quit = +[](gpointer data) -> gboolean {
    static_cast<shell::gtk::GtkShell*>(data)->request_exit(0);
    return G_SOURCE_CONTINUE;
  };
  g_unix_signal_add(SIGTERM, quit, &shell);
  g_unix_signal_add(SIGINT, quit, &shell);

  std::atomic<bool> setup_done{false};
  auto control = shell::gtk::TestControl::start_from_environment(shell, [&setup_done] {
    return json::Json{{"setupDone", setup_done.load()}};
  });

  const auto& schemes = startup.deep_link_schemes;
  auto instance = std::make_shared<InstanceHolder>();
  instance->instance = std::move(startup.instance);
  const int code = shell.run([&] {
    // The loop is ready: the windows of the configuration, then setup once.
    if (auto made = shell.create_windows(); !made) abort_start_up("error while building Tallowmere: " + made.error());

    // Setup, step 1: the URL schemes for the current user.
    auto registration = platform::default_url_scheme_registration(schemes);
    if (registration) {
      // The launcher entry shows the tray's image.
      if (auto icon = assets::find_asset("/assets/tray-icon.png")) registration->icon_png = std::move(icon->bytes);
    }
    auto registered = registration ? platform::register_url_schemes(*registration)
                                   : std::expected<void, std::string>(std::unexpected(registration.error()));
    if (!registered) log::warn(k_target, "tallowmere:// scheme registration failed", {{"error", registered.error()}});

    platform::set_file_picker(std::make_shared<shell::gtk::GtkFilePicker>(shell));

    lib::ProgramParts parts;
    parts.config = startup.config;
    // The machine's own implementations come with their subsystems; until
    // then the simulated ones stand in, reporting to the debug log.
    parts.make_platform = [&shell] {
      auto objects = platform::sim::make_platform([](const json::OrderedJson& report) {
        log::debug(k_target, "simulated platform", {{"report", json::dump(report)}});
      });
      // The microphone: PulseAudio's default source (or PipeWire's pulse
      // server), for the capture and its availability alike.
      auto audio = platform::linux_audio::make_pulse_input_layer();
      objects.audio_capture = platform::linux_audio::make_audio_capture(audio);
      objects.microphone_backend = platform::linux_audio::make_microphone_backend(audio);
      // The keyboard hook of the X session (off, with one log line, on a
      // Wayland session without XWayland).
      objects.hotkey_backend = platform::linux_hotkey::make_x11_hotkey_backend();
      // The desktop's address books (Evolution Data Server).
      objects.contacts_backend = platform::linux_contacts::make_eds_contacts_backend();
      // Text into other applications: their accessibility trees, XTest
      // typing and this program's clipboard.
      platform::linux_text::LinuxTextOptions text;
      text.set_clipboard = [&shell](const std::string& t) { return tallowmere::shell::gtk::set_clipboard_text(shell, t); };
      objects.text_backend = platform::linux_text::make_linux_text_backend(std::move(text));
      // The wearable's radio: BlueZ on the system bus. Without one (or
      // without BlueZ on it) the adapter listing fails and the wearable page
      // reads "poweredOff".
      objects.ble_central = platform::linux_ble::make_bluez_central();
      return objects;
    };
    // The service side: secrets.bin, the one HTTP client and BackendClient.
    parts.backend = startup.test_endpoints ? test_backend_options(*startup.test_endpoints)
                                           : normal_backend_options(startup.dev_service_ca);
    parts.screen = [&shell] { return shell.monitor_of(shell::k_main_window); };
    // The program that an update starts must find the single-instance lock
    // free.
    parts.also_before_exit = [instance] { instance->release(); };
    if (auto done = lib::set_up_program(shell, std::move(parts)); !done) abort_start_up(done.error());
    setup_done = true;

    // Later launches: their arguments go to the deep-link facility.
    {
      std::lock_guard lock(instance->mutex);
      if (instance->instance) {
        instance->instance->start([&shell, schemes](platform::Launch launch) {
          shell.post([&shell, schemes, args = std::move(launch.args)] {
            app::on_second_instance(shell, args, schemes);
          });
        });
      }
    }
    // This launch's own deep link; the pages get it once they are ready.
    if (auto url = app::deep_link_from_args(startup.args, schemes)) app::announce_deep_link(shell, *url);
  });

  shell.set_clean_up_before_exit(nullptr);
  lib::end_program(code);
  // Tasks still running may use the shell: they end while it is still here.
  lib::end_process_work();
  control.reset();
  instance->release();
  return code;
}

}  // namespace tallowmere
