// The Slack mirror poller of the running program: started once by the
// setup step, stopped at exit so that no cycle runs on while the process
// tears down what it uses.
#pragma once

#include "shell/shell.h"

namespace tallowmere::app {

// Starts the poller on the asynchronous runtime: its cycles reach the
// service client through the shell's AppState, and mirrored replies are
// broadcast as "tallowmere://chat-message-inserted". Once per process.
void start_slack_mirror(shell::Shell& shell);
// Stops it and waits briefly for a cycle under way. Safe without a start,
// and more than once.
void stop_slack_mirror();

}  // namespace tallowmere::app
