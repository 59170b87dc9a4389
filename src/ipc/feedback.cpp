/*
 * Sends the user's feedback to the service. The kind is parsed first, so an unknown one is
 * rejected by name even when no backend client is configured, and a failed send is rejected with
 * the error's text.
 */
#include "ipc/feedback.h"

#include <fmt/format.h>

#include "app/app_state.h"
#include "backend/feedback.h"

namespace tallowmere::ipc::feedback {

Reply submit_feedback(Call& call) {
  const std::string kind_text = call.args.string("kind");
  auto kind = backend::parse_feedback_kind(kind_text);
  if (!kind) return reject(fmt::format("unknown feedback kind: {}", kind_text));
  if (!call.state->backend_client) return reject("backend not configured");
  auto sent = backend::submit_feedback(*call.state->backend_client, *kind, call.args.string("title"),
                                       call.args.string("message"));
  if (!sent) return reject(backend::backend_error_to_string(sent.error()));
  return null_reply();
}

}  // namespace tallowmere::ipc::feedback
