// The desktop shell on GTK 3 and WebKitGTK 4.1: one window with a web view
// per entry of the application configuration, the web UI served from the
// app:// scheme out of the embedded assets, the invoke/listen bridge, the
// event broadcast with a queue per window until its page is ready, the tray
// icon, and posting to the main thread. Every method of Shell may be called
// from any thread; the toolkit is only touched on the main thread.
#pragma once

#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "app/app_setup.h"
#include "app/windows.h"
#include "lib/app_config.h"
#include "shell/shell.h"

namespace tallowmere::shell::gtk {

// The work area and scale of the display's primary monitor (else its first
// one), in physical pixels; nothing before GTK is initialised.
std::optional<app::MonitorInfo> primary_monitor();

class GtkShell final : public Shell {
 public:
  struct Options {
    config::AppConfig config;
    // Opens a link that the pages may not navigate to (http, https, mailto)
    // outside the program. Called on the main thread.
    std::function<void(const std::string& url)> open_external;
    // Test runs only: pages get window.__TALLOWMERE_TEST_MODE__ and keep the
    // events they received in window.__TALLOWMERE_TEST_EVENTS__.
    bool test_mode = false;
  };

  // The window-event handler (close requests and focus changes). Returns
  // true to prevent the default action of a close request.
  using WindowEventHandler = std::function<bool(std::string_view label, app::WindowEvent event)>;

  // Needs an initialised GTK (gtk_init_check) on the calling thread, which
  // becomes the main thread.
  static std::expected<std::unique_ptr<GtkShell>, std::string> create(Options options);
  ~GtkShell() override;

  // Main thread. Creates every window of the configuration marked for
  // creation at start-up and starts loading its page.
  Result create_windows();
  void set_window_event_handler(WindowEventHandler handler);

  // Main thread. Runs the loop: `on_ready` runs once when it is ready;
  // returns the code given to request_exit.
  int run(std::function<void()> on_ready);

  // Whether every window's page has reported that it is ready.
  bool pages_ready() const;

  // The work area and scale of the monitor that shows `label` (else the
  // primary monitor, as primary_monitor()), in physical pixels.
  std::optional<app::MonitorInfo> monitor_of(std::string_view label) const;

  // The X11 window of `label`, 0 when unknown.
  std::uint64_t native_handle(std::string_view label) const;

  // Test control (main thread): runs `body` as the body of an async function
  // in the page of `label` and hands the awaited result's JSON text (or an
  // error) to `done`.
  void evaluate(std::string_view label, std::string body,
                std::function<void(std::expected<std::string, std::string>)> done);
  // Test control (main thread): saves a PNG of the page of `label`.
  void snapshot(std::string_view label, std::string path, std::function<void(Result)> done);
  // Test control (main thread): what the window manager was asked for.
  std::expected<std::string, std::string> window_properties_json(std::string_view label) const;
  // Test control (main thread): a close request as from the title bar.
  Result request_close(std::string_view label);

  // Shell.
  void post(Task task) override;
  bool on_main_thread() const override;
  Result emit(std::string_view event, std::string_view payload_json) override;
  void listen(std::string_view event, Listener listener) override;
  Result show_window(std::string_view label) override;
  Result hide_window(std::string_view label) override;
  Result unminimise_window(std::string_view label) override;
  Result focus_window(std::string_view label) override;
  Result set_window_position(std::string_view label, Position position) override;
  Result set_window_size(std::string_view label, Size size) override;
  Result set_click_through(std::string_view label, bool click_through) override;
  std::expected<WindowState, std::string> window_state(std::string_view label) const override;
  std::optional<Rect> work_area_at(Position point) const override;
  std::shared_ptr<platform::OverlayWindow> hud_overlay_window() override;
  Result create_tray(std::string_view id, std::string_view tooltip,
                     std::function<void(Position click)> on_activate) override;
  Result notify(std::string_view title, std::string_view body) override;
  void request_exit(int code) override;

  struct Impl;

 private:
  explicit GtkShell(Options options);
  std::unique_ptr<Impl> impl_;
};

}  // namespace tallowmere::shell::gtk
