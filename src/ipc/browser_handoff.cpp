/*
 * Passes the browser handoff commands to the handoff functions, giving each the service client and
 * the "handoffId" argument. Failures of every command become text through handoff_error_text, and
 * most successes are JSON returned as it came.
 */
#include "ipc/browser_handoff.h"

#include "app/app_state.h"
#include "handoff/handoff.h"

namespace tallowmere::ipc::browser_handoff {
namespace {

namespace area = tallowmere::handoff;

Reply reply_or_reject(std::expected<OrderedJson, area::HandoffError> outcome) {
  if (!outcome) return reject(area::handoff_error_text(outcome.error()));
  return std::move(*outcome);
}

}  // namespace

Reply handoff_check(Call& call) {
  return reply_or_reject(area::check_handoff(*call.state->backend_client, call.args.string("handoffId")));
}

Reply handoff_status(Call& call) {
  return reply_or_reject(area::handoff_status(*call.state->backend_client, call.args.string("handoffId")));
}

Reply handoff_frame(Call& call) {
  // A frame arrives as text rather than a JSON object, so it goes out through written_reply
  // instead of reply_or_reject.
  auto text = area::next_frame(*call.state->backend_client, call.args.string("handoffId"), call.args.u64("since"));
  if (!text) return reject(area::handoff_error_text(text.error()));
  return written_reply(call, std::move(*text));
}

Reply handoff_input(Call& call) {
  // The events are forwarded as the JSON the UI sent, without being looked at here.
  return reply_or_reject(area::send_handoff_input(*call.state->backend_client, call.args.string("handoffId"),
                                                  call.args.json("events")));
}

Reply handoff_end(Call& call) {
  auto ended = area::handoff_request(*call.state->backend_client, call.args.string("handoffId"));
  if (!ended) return reject(area::handoff_error_text(ended.error()));
  // The result is wrapped into JSON here, which is why reply_or_reject is not used.
  return OrderedJson(*ended);
}

}  // namespace tallowmere::ipc::browser_handoff
