// The one road from the UI into the native side.
#pragma once

#include <expected>
#include <memory>
#include <string_view>

#include "ipc/command.h"
#include "util/runtime.h"

namespace tallowmere::ipc {

// Runs the invocation's command: a Sync command on the calling (main) thread,
// answered before this returns; an Async command moved whole into a task of
// the asynchronous runtime, answered when the task ends. Returns false for a
// name that is not a command; the invocation is then dropped unanswered and
// the bridge answers it (see bridge_invoke). Must be called on the main
// thread.
bool invoke_handler(Invocation invocation);

// invoke_handler for a row already found (or null: false). The table's
// rows go through invoke_handler; tests run rows of their own through this.
bool dispatch_row(const CommandRow* row, Invocation invocation);

// The bridge's side of an invocation: invoke_handler, and for an unknown name
// the rejection "Command {name} not found" with the name as received.
void bridge_invoke(Invocation invocation);

// Finds the one AppState among the shell's managed state. Without one, the
// rejection names the field and the command.
std::expected<std::shared_ptr<app::AppState>, Rejection> command_state_arg(const Invocation& invocation,
                                                                           std::string_view key,
                                                                           std::string_view command);

// The process-wide asynchronous runtime: created on first use (thread-safe)
// and kept until the process ends.
Runtime& async_runtime();

}  // namespace tallowmere::ipc
