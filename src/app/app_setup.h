// Application setup: runs once on the main thread right after AppState is
// registered and brings the user-visible parts to life in a fixed order.
// Steps whose subsystem is not built yet log at DEBUG and do nothing.
#pragma once

#include <expected>
#include <optional>
#include <string>

#include "lib/app_config.h"
#include "shell/shell.h"

namespace tallowmere::app {

// The monitor that holds the main window: its work area (the screen without
// panels) in physical pixels and its scale factor.
struct MonitorInfo {
  std::int32_t x = 0;
  std::int32_t y = 0;
  std::int32_t width = 0;
  std::int32_t height = 0;
  double scale = 1.0;
};

// 92 % of the logical work area, width within 720..1280 and height within
// 520..1040 logical pixels.
shell::Size fitted_main_window_size(const MonitorInfo& monitor);

// Resizes the main window to fitted_main_window_size and centres it on the
// monitor's work area. Without a main window or a monitor nothing happens.
void fit_main_window_to_screen(shell::Shell& shell, const std::optional<MonitorInfo>& monitor);

// The whole of application setup. An error aborts start-up.
std::expected<void, std::string> app_setup(shell::Shell& shell, const config::AppConfig& config,
                                           const std::optional<MonitorInfo>& monitor);

}  // namespace tallowmere::app
