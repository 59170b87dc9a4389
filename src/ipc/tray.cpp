/*
 * Carries out the tray popup's commands: showing the main window, sending the UI to a place in it,
 * checking for updates and quitting. Settings, help and thread share open_and_navigate, which
 * shows the window and then emits the navigation event. These commands work through call.shell and
 * do not use call.state.
 */
#include "ipc/tray.h"

#include "app/app_state.h"
#include "app/update.h"
#include "backend/mod.h"
#include "backend/text.h"
#include "build_endpoints.h"
#include "ipc/events.h"
#include "util/json.h"

namespace tallowmere::ipc::tray {

shell::Result emit_tray_navigate(shell::Shell& shell, std::string_view target,
                                 std::optional<std::string_view> session_id) {
  json::OrderedJson payload = json::OrderedJson::object();
  payload["target"] = target;
  // Without a session the key is left out altogether, not set to null.
  if (session_id) payload["sessionId"] = *session_id;
  return emit_event(shell, events::k_tray_navigate, payload);
}

namespace {

Reply open_and_navigate(Call& call, std::string_view target, std::optional<std::string_view> session_id) {
  // The window is shown first, so it has already been asked to appear even when the event fails
  // and the command rejects.
  shell::show_main_window(call.shell);
  if (auto emitted = emit_tray_navigate(call.shell, target, session_id); !emitted) return reject(emitted.error());
  return null_reply();
}

std::string_view trim(std::string_view text) { return backend::trim_white_space(text); }

bool blank(std::string_view text) { return trim(text).empty(); }

}  // namespace

bool update_settings_configured(std::string_view endpoint, std::string_view pubkey) {
  return update::updater_configured(update::updater_settings(endpoint, pubkey));
}

Reply tray_open_main(Call& call) {
  shell::show_main_window(call.shell);
  return null_reply();
}

Reply tray_open_settings(Call& call) { return open_and_navigate(call, "settings", std::nullopt); }

Reply tray_open_help(Call& call) { return open_and_navigate(call, "help", std::nullopt); }

Reply tray_open_thread(Call& call) {
  const std::string session_id = call.args.string("sessionId");
  // A blank id is rejected before the window is shown. Any other id is passed on untrimmed.
  if (blank(session_id)) return reject("session_id is empty");
  return open_and_navigate(call, "thread", session_id);
}

Reply tray_check_updates(Call& call) {
  auto state = call.shell.app_state();
  // The application state or its client may be absent; the check then goes ahead with a null http
  // handle instead of rejecting.
  auto http = state && state->backend_client ? state->backend_client->http : nullptr;
  if (auto checked = app::manual_update_check(call.shell, app::updater_options(std::move(http))); !checked) {
    return reject(checked.error());
  }
  return null_reply();
}

Reply tray_quit(Call& call) {
  call.shell.request_exit(0);
  return null_reply();
}

}  // namespace tallowmere::ipc::tray
