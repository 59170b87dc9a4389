/*
 * Assembles the program's fixed configuration from literals and build constants. build_app_config
 * fills in the windows, then builds the policy text and splits the updater settings into their
 * final form. The remaining functions are small string and lookup helpers that keep no state.
 */
#include "lib/app_config.h"

#include "build_endpoints.h"
#include "build_shell.h"
#include "update/updater.h"

namespace tallowmere::config {

// The pointer refers into windows, so it is valid only while that vector is unchanged. An unknown
// label gives null.
const WindowConfig* AppConfig::window(std::string_view label) const {
  for (const auto& w : windows) {
    if (w.label == label) return &w;
  }
  return nullptr;
}

namespace {

std::string_view trim(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t' || s.front() == '\n' || s.front() == '\r')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t' || s.back() == '\n' || s.back() == '\r')) s.remove_suffix(1);
  return s;
}

// A blank list adds nothing, not even the space, so the directive stays at 'self' alone.
void append_hosts(std::string& out, std::string_view hosts) {
  hosts = trim(hosts);
  if (!hosts.empty()) {
    out += ' ';
    out += hosts;
  }
}

}  // namespace

bool is_configured_value(std::string_view value) { return update::is_configured_value(value); }

// With script hosts " a.test " and no connect hosts, the text starts "default-src 'self';
// script-src 'self' a.test; connect-src 'self'; worker-src". Spaces inside a list are kept, as
// they separate its hosts.
std::string content_security_policy(std::string_view script_hosts, std::string_view connect_hosts) {
  std::string csp = "default-src 'self'; script-src 'self'";
  append_hosts(csp, script_hosts);
  csp += "; connect-src 'self'";
  append_hosts(csp, connect_hosts);
  csp += "; worker-src 'self' blob:; img-src 'self' data: https:; style-src 'self' 'unsafe-inline'";
  return csp;
}

// The slash is added here, so relative must not start with one.
std::string app_url(std::string_view relative) {
  std::string url(k_app_origin);
  url += '/';
  url += relative;
  return url;
}

AppConfig build_app_config() {
  AppConfig c;
  c.identifier = "ai.tallowmere.app";
  c.product_name = "Tallowmere";
  c.version = std::string(build::k_app_version);

  WindowConfig main;
  main.label = "main";
  main.url = "index.html";
  main.title = "Kelu";
  main.size = {1280, 860};
  main.min_size = Size{720, 520};
  // Stores a copy: changes made to main after this line would not reach the configuration.
  c.windows.push_back(main);

  WindowConfig hud;
  hud.label = "hud";
  hud.url = "index.html#/hud";
  hud.title = "Tallowmere HUD";
  hud.size = {420, 160};
  hud.resizable = false;
  hud.visible = false;
  // The tray keeps the default and takes the focus when shown; the hud must not.
  hud.focus_on_show = false;
  hud.always_on_top = true;
  hud.skip_taskbar = true;
  hud.shadow = false;
  c.windows.push_back(hud);

  WindowConfig tray;
  tray.label = "tray";
  tray.url = "index.html#/tray";
  tray.title = "Tallowmere";
  tray.size = {300, 420};
  tray.resizable = false;
  tray.visible = false;
  tray.always_on_top = true;
  tray.skip_taskbar = true;
  c.windows.push_back(tray);

  c.content_security_policy = content_security_policy(build::k_csp_script_hosts, build::k_csp_connect_hosts);
  c.deep_link_schemes = {"tallowmere"};
  // The build's release endpoints (comma-separated) and key. Only the key
  // decides whether updates are configured: an endpoint that still holds a
  // placeholder is kept, and fails when the updater uses it.
  auto updater = update::updater_settings(build::k_updater_endpoint, build::k_updater_pubkey);
  c.updater.endpoints = std::move(updater.endpoints);
  // A missing key becomes an empty string.
  c.updater.pubkey = updater.pubkey.value_or(std::string());
  return c;
}

}  // namespace tallowmere::config
