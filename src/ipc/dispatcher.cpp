#include "ipc/dispatcher.h"

#include <exception>
#include <memory>
#include <utility>

#include <fmt/format.h>

#include "shell/shell.h"
#include "util/log.h"

namespace tallowmere::ipc {

namespace {

// Reads the arguments, runs the body and answers: the same on the main
// thread (Sync) and inside the task (Async).
void run_command(const CommandRow& row, Invocation& invocation) {
  std::shared_ptr<app::AppState> state;
  if (row.state == State::Required) {
    auto found = command_state_arg(invocation, "state", row.name);
    if (!found) {
      invocation.responder.reject(found.error());
      return;
    }
    state = std::move(*found);
  }
  auto args = read_args(row.name, row.params, invocation.payload);
  if (!args) {
    invocation.responder.reject(Rejection(std::move(args.error())));
    return;
  }
  Call call(row.name, invocation.window, *invocation.shell, std::move(state), *args, invocation.responder);
  try {
    Reply reply = row.body(call);
    if (!call.responder_taken()) invocation.responder.answer(reply);
  } catch (const std::exception& e) {
    // A body must not throw; if third-party code in it does, the call still
    // gets its one answer and the process goes on.
    log::error("tallowmere_lib::ipc", "command failed with an exception", {{"command", row.name}, {"error", e.what()}});
    invocation.responder.reject(Rejection(fmt::format("command {} failed: {}", row.name, e.what())));
  }
}

}  // namespace

Runtime& async_runtime() { return tallowmere::async_runtime(); }

std::expected<std::shared_ptr<app::AppState>, Rejection> command_state_arg(const Invocation& invocation,
                                                                           std::string_view key,
                                                                           std::string_view command) {
  std::shared_ptr<app::AppState> state = invocation.shell ? invocation.shell->app_state() : nullptr;
  if (state) return state;
  return std::unexpected(Rejection(fmt::format(
      "state not managed for field `{}` on command `{}`. You must register the state before using this command",
      key, command)));
}

bool invoke_handler(Invocation invocation) {
  const CommandRow* row = find_command(invocation.name);  // before the invocation is moved from
  return dispatch_row(row, std::move(invocation));
}

bool dispatch_row(const CommandRow* row, Invocation invocation) {
  if (row == nullptr) return false;
  if (row->kind == Kind::Sync) {
    run_command(*row, invocation);
    return true;
  }
  // One allocation for the task; the payload is not looked at until it runs.
  auto task = std::make_shared<Invocation>(std::move(invocation));
  if (row->params.empty()) task->payload = Json(nullptr);
  async_runtime().spawn([row, task] { run_command(*row, *task); });
  return true;
}

void bridge_invoke(Invocation invocation) {
  Responder responder = invocation.responder;
  std::string name = invocation.name;
  if (!invoke_handler(std::move(invocation))) {
    responder.reject(Rejection(fmt::format("Command {} not found", name)));
  }
}

}  // namespace tallowmere::ipc
