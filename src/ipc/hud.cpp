/*
 * Passes the HUD page's requests on to the app layer, which does the work on the shared state. The
 * approval and dismiss commands also lend it the shell. Nothing here rejects: null means the
 * request was handed over, not that it had an effect.
 */
#include "ipc/hud.h"

#include "app/app_state.h"
#include "app/hud.h"

namespace tallowmere::ipc::hud {

Reply set_hud_cancellable(Call& call) {
  app::set_hud_cancellable(*call.state, call.args.boolean("cancellable"));
  return null_reply();
}

Reply set_hud_interactive(Call& call) {
  const bool interactive = call.args.boolean("interactive");
  const bool approval = call.args.boolean("approval");
  app::set_hud_interactive(*call.state, interactive, approval);
  return null_reply();
}

Reply approve_action(Call& call) {
  app::approve_action(call.shell, *call.state, call.args.string("messageId"));
  return null_reply();
}

Reply reject_action(Call& call) {
  app::reject_action(call.shell, *call.state, call.args.string("messageId"));
  return null_reply();
}

Reply dismiss_hud(Call& call) {
  app::dismiss_hud(call.shell, *call.state);
  return null_reply();
}

}  // namespace tallowmere::ipc::hud
