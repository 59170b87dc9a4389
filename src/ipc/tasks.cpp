/*
 * Forwards task commands to the integrations and cards layers and turns their results into
 * replies. The two external commands share task_reply, and the three card commands share complete,
 * differing only in the kind and the done flag they pass. All of them need call.state and its
 * backend client to be set, as both are dereferenced directly.
 */
#include "ipc/tasks.h"

#include "app/app_state.h"
#include "cards/commands.h"
#include "integrations/accounts.h"

namespace tallowmere::ipc::tasks {
namespace {

Reply task_reply(std::expected<tallowmere::integrations::TaskReply, tallowmere::integrations::IntegrationRequestError> reply) {
  if (!reply) return reject(reply.error());
  OrderedJson out = OrderedJson::object();
  out["status"] = reply->status;
  // Dumping and parsing again converts the body to the ordered JSON type of the reply. If the
  // parse fails, body is null and the status is still delivered.
  auto body = json::parse_strict_ordered(json::dump(reply->body));
  out["body"] = body ? std::move(*body) : OrderedJson(nullptr);
  return out;
}

Reply complete(Call& call, std::optional<std::string> kind, bool done) {
  cards::CardRef ref{call.args.string("messageId"), call.args.opt_string("sessionId"),
                     call.args.opt_string("payloadJson"), std::move(kind)};
  auto written = cards::set_task_completed_at(*call.state->backend_client, ref, done);
  if (!written) return reject(backend::backend_error_to_string(written.error()));
  return null_reply();
}

}  // namespace

Reply external_tasks_assigned(Call& call) {
  return task_reply(tallowmere::integrations::external_tasks_assigned(*call.state->backend_client, call.args.string("provider")));
}

Reply external_task_complete(Call& call) {
  return task_reply(tallowmere::integrations::external_task_complete(*call.state->backend_client, call.args.string("provider"),
                                                         call.args.string("id"), call.args.opt_string("account")));
}
Reply mark_task_complete(Call& call) { return complete(call, call.args.opt_string("kind"), true); }
Reply reopen_task(Call& call) { return complete(call, call.args.opt_string("kind"), false); }
Reply set_personal_task_complete(Call& call) {
  // The kind is fixed here, not read from the arguments, and one flag covers both completing and
  // reopening.
  return complete(call, std::string("personal_task"), call.args.boolean("complete"));
}

}  // namespace tallowmere::ipc::tasks
