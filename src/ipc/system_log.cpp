#include "ipc/system_log.h"

#include <string>

#include "app/wake_probe.h"
#include "util/log.h"

namespace tallowmere::ipc::system {

// The client-log queue records nothing until its state exists; that state
// comes with the telemetry subsystem, so for now the event is dropped once
// its arguments have been checked.
Reply client_log(Call&) { return null_reply(); }

// One line of the UI in the program's log, target "fe". The level is an
// exact, case-sensitive match; anything else is logged at INFO.
Reply fe_log(Call& call) {
  const std::string level = call.args.string("level");
  const std::string message = call.args.string("message");
  if (level == "error") {
    log::error("fe", message);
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
