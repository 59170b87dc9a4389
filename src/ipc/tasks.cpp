#include "ipc/tasks.h"

#include "app/app_state.h"
#include "cards/commands.h"

namespace tallowmere::ipc::tasks {
namespace {

// Tasks of outside providers arrive with the integrations.
constexpr std::string_view k_feature = "Tasks";

Reply complete(Call& call, std::optional<std::string> kind, bool done) {
  cards::CardRef ref{call.args.string("messageId"), call.args.opt_string("sessionId"),
                     call.args.opt_string("payloadJson"), std::move(kind)};
  auto written = cards::set_task_completed_at(*call.state->backend_client, ref, done);
  if (!written) return reject(backend::backend_error_to_string(written.error()));
  return null_reply();
}

}  // namespace

Reply external_tasks_assigned(Call&) { return std::unexpected(not_available(k_feature)); }
Reply external_task_complete(Call&) { return std::unexpected(not_available(k_feature)); }
Reply mark_task_complete(Call& call) { return complete(call, call.args.opt_string("kind"), true); }
Reply reopen_task(Call& call) { return complete(call, call.args.opt_string("kind"), false); }
Reply set_personal_task_complete(Call& call) {
  return complete(call, std::string("personal_task"), call.args.boolean("complete"));
}

}  // namespace tallowmere::ipc::tasks
