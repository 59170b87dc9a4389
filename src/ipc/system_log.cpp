#include "ipc/system_log.h"

#include <string>

#include "app/wake_probe.h"
#include "client_logs/client_logs.h"
#include "util/log.h"

namespace tallowmere::ipc::system {

// One telemetry event from the UI. The command layer has already checked
// that every context value is a text; an empty or null context is none.
Reply client_log(Call& call) {
  std::optional<client_logs::Context> context;
  if (const Json* given = call.args.opt_json("context"); given && given->is_object() && !given->empty()) {
    client_logs::Context entries;
    for (const auto& [key, value] : given->items()) {
      if (value.is_string()) entries[key] = value.get<std::string>();
    }
    context = std::move(entries);
  }
  client_logs::push_client_log(call.args.string("area"), call.args.string("event"), context);
  return null_reply();
}

// One line of the UI in the program's log, target "fe". The level is an
// exact, case-sensitive match; anything else is logged at INFO.
Reply fe_log(Call& call) {
  const std::string level = call.args.string("level");
  const std::string message = call.args.string("message");
  if (level == "error") {
    log::error("fe", message);
    // The logging layer never forwards target "fe", so this is the one event.
    client_logs::push_client_log("fe", message);
  } else if (level == "warn") {
    log::warn("fe", message);
  } else {
    log::info("fe", message);
  }
  return null_reply();
}

// Activity in the UI: an unforced wake probe (throttled there); the nudge
// answers at once whether or not a probe runs.
Reply user_presence_nudge(Call& call) {
  app::trigger_wake_probe(call.shell, false);
  return null_reply();
}

}  // namespace tallowmere::ipc::system
